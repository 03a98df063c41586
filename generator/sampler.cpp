#include "sampler.h"

#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

namespace dtolvan7 {

namespace {

std::uint64_t splitmix64(std::uint64_t &x)
{
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Marsaglia & Tsang's 256-layer ziggurat for the exponential, fed with 64-bit
// draws: the low 8 bits pick the layer, the top 53 the position.
struct Ziggurat {
    std::uint64_t k[256];
    double w[256];
    double f[256];

    Ziggurat()
    {
        const double m = 0x1.0p53;
        const double v = 3.949659822581572e-3;
        double de = 7.697117470131487;
        double te = de;
        const double q = v / std::exp(-de);
        k[0] = std::uint64_t((de / q) * m);
        k[1] = 0;
        w[0] = q / m;
        w[255] = de / m;
        f[0] = 1.0;
        f[255] = std::exp(-de);
        for (int i = 254; i >= 1; --i) {
            de = -std::log(v / de + std::exp(-de));
            k[i + 1] = std::uint64_t((de / te) * m);
            te = de;
            f[i] = std::exp(-de);
            w[i] = de / m;
        }
    }
};

// Built before main(): the inline fast path reads it without a guard.
const Ziggurat ziggurat;

// Alias draws are used when their expected tries stay below this many keys
// of the keyed prefix: a branch-free try costs less than a key.
constexpr double switchRatio = 1.5;
// Expected points past the keyed prefix that beat the threshold.
constexpr double tailEntrants = 0.3;

double exponentOf(const Dimension &d, std::size_t k)
{
    if (d.constantTime || d.rate == 0 || k == 0)
        return 0;
    return d.rate * (double(k) / d.widthHz());
}

// -log of the density of grid index k.
double exponentAt(const Params &p, std::size_t k)
{
    const std::size_t td2 = std::size_t(p.td2);
    return exponentOf(p.dim[0], k / td2) + exponentOf(p.dim[1], k % td2);
}

} // namespace

Random::Random(std::uint64_t seed)
{
    for (auto &word : s)
        word = splitmix64(seed);
}

const std::uint64_t *const Random::zigguratEdge = ziggurat.k;
const double *const Random::zigguratWidth = ziggurat.w;

double Random::exponentialSlow(std::uint64_t r)
{
    const Ziggurat &z = ziggurat;
    for (;; r = next()) {
        const unsigned i = unsigned(r & 255);
        const std::uint64_t j = r >> 11;
        if (j < z.k[i])
            return double(j) * z.w[i];
        if (i == 0)
            return 7.697117470131487 - std::log(uniform());
        const double x = double(j) * z.w[i];
        if (z.f[i] + uniform() * (z.f[i - 1] - z.f[i]) < std::exp(-x))
            return x;
    }
}

std::uint64_t schemeStreamSeed(std::uint64_t seed, std::uint64_t scheme)
{
    std::uint64_t x = seed;
    const std::uint64_t a = splitmix64(x);
    x = a ^ (scheme * 0xd1b54a32d192ed03ULL);
    return splitmix64(x);
}

double density(const Params &p, std::size_t k)
{
    return std::exp(-exponentAt(p, k));
}

namespace {

// Ranges of a table split for threads: big enough to be worth one, and a few
// per thread so that uneven ones even out.
int partsFor(std::size_t count, int threads)
{
    return int(std::clamp<std::size_t>(count / 65536, 1, std::size_t(std::max(threads, 1)) * 4));
}

// f(part, begin, end) for [0, count) cut into `parts`, on up to `threads` threads.
template <typename F>
void eachRange(std::size_t count, int parts, int threads, F f)
{
    inParallel(parts, threads, [&](int i) { f(i, rangeStart(count, parts, i), rangeStart(count, parts, i + 1)); });
}

} // namespace

Sampler::Sampler(const Params &p, int threads)
    : inverseWeight(p.gridSize()), n(p.pointCount())
{
    const std::size_t size = inverseWeight.size();
    // Every table is written first where it is computed, on all threads:
    // on large grids the setup's time is mostly the memory it first touches.
    eachRange(size, partsFor(size, threads), threads, [&](int, std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k)
            inverseWeight[k] = std::exp(exponentAt(p, k));
    });
    if (size < 2 || n < 2 || n == size)
        return;
    const std::size_t columns = size - 1;
    const std::size_t take = n - 1;
    // Weights from their inverses where needed, not in a table of their own.
    auto weight = [this](std::size_t k) { return 1 / inverseWeight[k]; };
    for (std::size_t k = 1; k < size; ++k)
        total += weight(k);

    // Heaviest first, ties by index, for the keyed prefix and the jumps.
    bool falling = true;
    for (std::size_t k = 2; k < size && falling; ++k)
        falling = weight(k) <= weight(k - 1);
    if (!falling)
        sortByWeight(threads);
    suffix.resize(columns + 1);
    suffix[columns] = 0;
    std::vector<std::size_t> positives(std::size_t(partsFor(columns, threads)), 0);
    eachRange(columns, int(positives.size()), threads, [&](int part, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            suffix[i] = weight(indexAt(i));
            positives[std::size_t(part)] += suffix[i] > 0;
        }
    });
    std::size_t positive = 0;
    for (std::size_t count : positives)
        positive += count;
    // The sums themselves in one order, as they always were.
    for (std::size_t i = columns; i-- > 0;)
        suffix[i] = suffix[i + 1] + suffix[i];

    // Threshold T on the keys E/w that keeps `take` points on average
    // (sum of 1 - exp(-w T) = take), from a sample of the sorted weights; only
    // the speed depends on it. Positions whose weight left after them times T
    // is small enough get no key: the few of them that still beat the real
    // threshold are found by exponential jumps.
    keyed = columns;
    if (take >= positive)
        return;
    const std::size_t stride = std::max<std::size_t>(1, columns / 65536);
    std::vector<double> sample;
    sample.reserve(columns / stride + 1);
    for (std::size_t i = 0; i < columns; i += stride)
        sample.push_back(weight(indexAt(i)));
    auto kept = [&](double t) {
        double sum = 0;
        for (double w : sample)
            sum += -std::expm1(-w * t);
        return sum * double(stride);
    };
    // hi = lo 2^i for the first i up to 2000 where kept(hi) is not below
    // `take`: found by doubling the step and then halving it, the same i as
    // step by step since kept never falls as T rises.
    const double lo0 = double(take) / total;
    auto enough = [&](int i) { return !(kept(std::ldexp(lo0, i)) < double(take)); };
    int below = -1, at = 0;
    for (int stepSize = 1; at < 2000 && !enough(at); stepSize *= 2) {
        below = at;
        at = std::min(2000, at + stepSize);
    }
    while (at - below > 1) {
        const int mid = below + (at - below) / 2;
        (enough(mid) ? at : below) = mid;
    }
    double lo = lo0, hi = std::ldexp(lo0, at);
    for (int i = 0; i < 50; ++i) {
        const double mid = std::sqrt(lo * hi);
        (kept(mid) < double(take) ? lo : hi) = mid;
    }
    std::size_t cut = take + 1;
    while (cut < columns && hi * suffix[cut] > tailEntrants)
        ++cut;
    if (cut < positive)
        keyed = cut;
    // Draws with replacement up to key threshold T number total x T on
    // average (a Poisson clock per point).
    const double tries = total * hi;
    if (tries < double(keyed) * switchRatio) {
        aliasTries = std::size_t(2 * tries) + 64;
        buildAlias(threads);
    }
}

void Sampler::sortByWeight(int threads)
{
    // A bucket sort: buckets of falling weight bounded by a sample's
    // quantiles, filled in index order and each sorted on its own. Equal
    // weights share a bucket, so the order is the one the comparison gives.
    const std::size_t columns = inverseWeight.size() - 1;
    auto weight = [this](std::size_t k) { return 1 / inverseWeight[k]; };
    const int parts = partsFor(columns, threads);
    // Small enough for a cache; few enough to find by a short search.
    const int buckets = int(std::clamp<std::size_t>(columns / 65536, 1, 256));
    std::vector<double> bounds;   // falling; bucket b holds bounds[b-1] >= w > bounds[b]
    {
        const std::size_t stride = std::max<std::size_t>(1, columns / 65536);
        std::vector<double> sample;
        for (std::size_t c = 0; c < columns; c += stride)
            sample.push_back(weight(c + 1));
        std::sort(sample.begin(), sample.end(), std::greater<double>());
        for (int b = 1; b < buckets; ++b)
            bounds.push_back(sample[sample.size() * std::size_t(b) / std::size_t(buckets)]);
    }
    auto bucketOf = [&](double w) {
        return std::size_t(std::upper_bound(bounds.begin(), bounds.end(), w, std::greater<double>())
                           - bounds.begin());
    };
    // counts[part * buckets + bucket], then where each part's share of each bucket starts.
    std::vector<std::size_t> counts(std::size_t(parts) * std::size_t(buckets), 0);
    eachRange(columns, parts, threads, [&](int part, std::size_t begin, std::size_t end) {
        std::size_t *count = counts.data() + std::size_t(part) * std::size_t(buckets);
        for (std::size_t c = begin; c < end; ++c)
            ++count[bucketOf(weight(c + 1))];
    });
    std::vector<std::size_t> starts(counts.size()), bucketStart(std::size_t(buckets) + 1, 0);
    std::size_t at = 0;
    for (std::size_t b = 0; b < std::size_t(buckets); ++b) {
        bucketStart[b] = at;
        for (std::size_t part = 0; part < std::size_t(parts); ++part) {
            starts[part * std::size_t(buckets) + b] = at;
            at += counts[part * std::size_t(buckets) + b];
        }
    }
    bucketStart[std::size_t(buckets)] = at;
    order.resize(columns);
    eachRange(columns, parts, threads, [&](int part, std::size_t begin, std::size_t end) {
        std::size_t *next = starts.data() + std::size_t(part) * std::size_t(buckets);
        for (std::size_t c = begin; c < end; ++c)
            order[next[bucketOf(weight(c + 1))]++] = std::uint32_t(c + 1);
    });
    // Each bucket is already in index order, so a stable sort by weight alone
    // finishes it: a radix sort on the bits of the weights (positive
    // doubles order as their bits), only those that differ in the bucket.
    struct Entry {
        std::uint64_t key;   // rises as the weight falls
        std::uint32_t index;
    };
    std::atomic<int> next{0};
    inParallel(std::clamp(threads, 1, buckets), threads, [&](int) {
        std::vector<Entry> entries, other;   // kept from bucket to bucket
        constexpr int digitBits = 11;
        std::vector<std::size_t> histogram(std::size_t(1) << digitBits);
        for (int b; (b = next.fetch_add(1)) < buckets;) {
            std::uint32_t *first = order.data() + bucketStart[std::size_t(b)];
            const std::size_t count = bucketStart[std::size_t(b) + 1] - bucketStart[std::size_t(b)];
            entries.resize(count);
            other.resize(count);
            std::uint64_t low = ~std::uint64_t(0), high = 0;
            for (std::size_t i = 0; i < count; ++i) {
                const double w = weight(first[i]);
                std::uint64_t bits;
                std::memcpy(&bits, &w, sizeof bits);
                entries[i] = {~bits, first[i]};
                low = std::min(low, ~bits);
                high = std::max(high, ~bits);
            }
            for (int shift = 0; shift < 64 && (high - low) >> shift; shift += digitBits) {
                auto digit = [&](const Entry &e) {
                    return std::size_t(((e.key - low) >> shift) & (histogram.size() - 1));
                };
                std::fill(histogram.begin(), histogram.end(), 0);
                for (const Entry &e : entries)
                    ++histogram[digit(e)];
                std::size_t at = 0;
                for (std::size_t &h : histogram)
                    at += std::exchange(h, at);
                for (const Entry &e : entries)
                    other[histogram[digit(e)]++] = e;
                entries.swap(other);
            }
            for (std::size_t i = 0; i < count; ++i)
                first[i] = entries[i].index;
        }
    });
}

void Sampler::buildAlias(int threads)
{
    // Vose's construction, once per run: every scheme draws from the same weights.
    const std::size_t columns = inverseWeight.size() - 1;
    LargeVector<double> scaled(columns);
    eachRange(columns, partsFor(columns, threads), threads, [&](int, std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c)
            scaled[c] = 1 / inverseWeight[c + 1] / total * double(columns);
    });
    LargeVector<std::uint32_t> small, large;
    small.reserve(columns);
    large.reserve(columns);
    for (std::size_t c = 0; c < columns; ++c)
        (scaled[c] < 1 ? small : large).push_back(std::uint32_t(c));
    alias.resize(columns);   // every column is set below
    auto set = [&](std::size_t c, double keep, std::size_t other) {
        const double top = std::ldexp(1.0, 40);
        const std::uint64_t threshold = std::uint64_t(std::min(std::max(keep, 0.0) * top, top - 1));
        alias[c] = (threshold << 24) | std::uint64_t(other + 1);
    };
    while (!small.empty() && !large.empty()) {
        const std::uint32_t s = small.back();
        small.pop_back();
        const std::uint32_t l = large.back();
        set(s, scaled[s], l);
        scaled[l] -= 1 - scaled[s];
        if (scaled[l] < 1) {
            large.pop_back();
            small.push_back(l);
        }
    }
    // Left over only by rounding: columns that keep themselves.
    for (std::uint32_t c : small)
        set(c, 1, c);
    for (std::uint32_t c : large)
        set(c, 1, c);
}

namespace {

// Grid indices sit in the low 24 bits of a packed key.
constexpr std::uint64_t indexMask = (std::uint64_t(1) << 24) - 1;


constexpr std::size_t keyBuckets = 2048;   // 64 binades; beyond, one last bucket

// Room for the bucket of the cut below. A bucket is 1/32 binade wide, and m
// keys E/w put at most m/e of themselves in a unit of log key (the density
// of log E peaks at 1/e), so on average at most m/87 in one bucket; a bucket
// that overflows even this is selected in place.
std::size_t middleRoom(std::size_t m)
{
    return m / 64 + 4096;
}

// Moves the `take` smallest of keys[0..m) (0 < take < m) to keys[0..take).
// A radix pass instead of a comparison select: keys are positive doubles,
// whose bits sort like their values, so the top bits give buckets of 1/32
// binade. Counting finds the bucket of the cut; keys below it go in whole and
// only that bucket needs a selection.
void selectSmallest(Sampler::Workspace &ws, std::size_t m, std::size_t take,
                    std::uint64_t smallest)
{
    constexpr int shift = 47;
    std::uint64_t *keys = ws.keys.data();
    const std::uint64_t base = smallest >> shift;
    auto bucketOf = [base](std::uint64_t k) {
        return std::min<std::uint64_t>((k >> shift) - base, keyBuckets - 1);
    };

    std::vector<std::uint32_t> &histogram = ws.histogram;
    histogram.assign(keyBuckets, 0);
    for (std::size_t i = 0; i < m; ++i)
        ++histogram[bucketOf(keys[i])];
    std::uint64_t cut = 0;
    std::size_t below = 0;
    while (below + histogram[cut] < take)
        below += histogram[cut++];

    // The keys below the cut move to the front in place (a write never passes
    // the read); the cut's bucket, known in size, gets its own buffer. The
    // keys are distinct, so either way the same ones are kept.
    if (histogram[cut] + 1 > ws.middle.capacity()) {
        std::nth_element(keys, keys + take - 1, keys + m);
        return;
    }
    ws.middle.resize(histogram[cut] + 1);
    std::uint64_t *low = keys;
    std::uint64_t *inside = ws.middle.data();
    std::size_t lows = 0, insiders = 0;
    for (std::size_t i = 0; i < m; ++i) {   // branch-free: the tests are coin flips
        const std::uint64_t k = keys[i];
        const std::uint64_t b = bucketOf(k);
        low[lows] = k;
        lows += b < cut;
        inside[insiders] = k;
        insiders += b == cut;
    }
    const std::size_t need = take - below;
    if (need < insiders)
        std::nth_element(inside, inside + need - 1, inside + insiders);
    std::copy(inside, inside + need, keys + lows);
}

} // namespace

void Sampler::drawByKeys(Random random, Workspace &ws, std::size_t need,
                         std::uint32_t *out) const
{
    // Successive weighted sampling without replacement is the same as keeping
    // the smallest E/w, E exponential (Efraimidis-Spirakis). The key's top 40
    // bits go above the 24-bit index, so one integer compare orders by key and
    // breaks ties by index: the chosen set is the same whatever selects it.
    // Points already chosen get a key too but are not kept: branch-free.
    const std::size_t others = inverseWeight.size() - 1;
    ws.keys.resize(others);
    std::uint64_t *keys = ws.keys.data();
    const std::uint64_t *chosen = ws.chosen.data();
    const double *inv = inverseWeight.data();
    constexpr double tiny = std::numeric_limits<double>::min();
    auto pack = [](double key, std::size_t k) {
        std::uint64_t bits;
        std::memcpy(&bits, &key, sizeof bits);
        return (bits & ~indexMask) | std::uint64_t(k);
    };
    std::uint64_t smallest = ~std::uint64_t(0);
    std::size_t m = 0;
    // The hot loop, without the look-ups it does not need; locals only, as
    // the key stores could otherwise alias the counters.
    auto keyAll = [&](auto sorted, auto skipChosen) {
        const std::size_t end = keyed;
        const std::uint32_t *byWeight = order.data();
        std::uint64_t *slots = keys;
        std::uint64_t low = ~std::uint64_t(0);
        std::size_t count = 0;
        Random stream = random;
        for (std::size_t i = 0; i < end; ++i) {
            const std::size_t k = sorted ? byWeight[i] : i + 1;
            const double e = stream.exponentialFrom(stream.next());
            const std::uint64_t packed = pack(std::max(e, tiny) * inv[k], k);
            if (skipChosen) {
                const std::uint64_t taken = (chosen[k >> 6] >> (k & 63)) & 1;
                slots[count] = packed;
                count += 1 - taken;
                low = std::min(low, packed | (std::uint64_t(0) - taken));
            } else {
                slots[count++] = packed;
                low = std::min(low, packed);
            }
        }
        m = count;
        smallest = low;
        random = stream;
    };
    const bool sorted = !order.empty();
    const bool anyChosen = need < n - 1;
    if (sorted)
        anyChosen ? keyAll(std::true_type(), std::true_type()) : keyAll(std::true_type(), std::false_type());
    else
        anyChosen ? keyAll(std::false_type(), std::true_type()) : keyAll(std::false_type(), std::false_type());
    // With a tail the prefix always holds more than `need` unchosen points.
    std::size_t count = need;
    if (need < m) {
        selectSmallest(ws, m, need, smallest);
        if (keyed < others) {
            // Past the prefix a point is kept only if its key beats the
            // largest kept so far (top of its 40-bit bucket). Each does so
            // independently with chance 1 - exp(-w T), so the next one is
            // where the weight passed reaches Exp(1) / T.
            std::uint64_t largest = 0;
            for (std::size_t i = 0; i < need; ++i)
                largest = std::max(largest, keys[i]);
            const std::uint64_t edge = largest | indexMask;
            double threshold;
            std::memcpy(&threshold, &edge, sizeof threshold);
            const double *after = suffix.data();
            for (std::size_t pos = keyed; pos < others;) {
                const double limit = after[pos] - random.exponential() / threshold;
                if (!(limit > 0))
                    break;
                // First j >= pos with after[j + 1] <= limit; after[others] = 0.
                std::size_t lo = pos, hi = others - 1;
                while (lo < hi) {
                    const std::size_t mid = lo + (hi - lo) / 2;
                    if (after[mid + 1] <= limit)
                        hi = mid;
                    else
                        lo = mid + 1;
                }
                const std::size_t k = indexAt(lo);
                pos = lo + 1;
                if ((chosen[k >> 6] >> (k & 63)) & 1)
                    continue;   // its event is independent of the others': drop it
                // E given E < w T.
                const double wT = threshold / inv[k];
                const double e = -std::log1p(random.uniform() * std::expm1(-wT));
                keys[count++] = pack(std::max(e, tiny) * inv[k], k);
            }
            if (count > need)
                std::nth_element(keys, keys + need - 1, keys + count);
        }
    }
    for (std::size_t i = 0; i < need; ++i)
        out[i] = std::uint32_t(keys[i] & indexMask);
}

void Sampler::prepare(Workspace &ws) const
{
    const std::size_t size = inverseWeight.size();
    ws.chosen.assign((size + 63) / 64, 0);
    if (n < 2 || n == size)
        return;
    ws.keys.reserve(size - 1);
    ws.histogram.reserve(keyBuckets);
    ws.middle.reserve(middleRoom(keyed));
}

void Sampler::draw(std::uint64_t seed, std::uint64_t scheme, Workspace &ws,
                   std::vector<std::uint32_t> &points) const
{
    const std::size_t size = inverseWeight.size();
    const std::size_t others = size - 1;
    const std::size_t take = n - 1;
    points.clear();
    points.push_back(0);
    if (take == 0)
        return;
    if (take == others) {
        for (std::size_t k = 1; k < size; ++k)
            points.push_back(std::uint32_t(k));
        return;
    }
    Random random(schemeStreamSeed(seed, scheme));
    points.resize(n);   // written in place: push_back in the hot loops is not inlined
    const std::size_t words = (size + 63) / 64;
    if (ws.chosen.size() != words)
        ws.chosen.assign(words, 0);
    std::uint64_t *chosen = ws.chosen.data();
    // Leaves the bitmap clear for the next draw, whichever way this one ends.
    // Only the alias draws set bits: they are points[1..marked].
    struct Clear {
        std::uint64_t *bits;
        const std::vector<std::uint32_t> &points;
        std::size_t marked = 0;
        ~Clear()
        {
            for (std::size_t i = 1; i <= marked; ++i)
                bits[points[i] >> 6] = 0;
        }
    } clear{chosen, points};

    // Without replacement = with replacement from the same weights, dropping
    // repeats: O(1) a try from the alias table. When the run expects that to
    // cost more than keying, or a draw runs over, the rest is drawn by keys.
    // Stopping at any point is exact: what remains is successive sampling of
    // the unchosen points.
    const std::uint64_t *table = alias.data();
    const unsigned __int128 columns = others;
    // Locals in the loop: the bitmap stores could otherwise alias them.
    std::uint32_t *slots = points.data() + 1;
    std::size_t marked = 0;
    for (std::size_t tries = aliasTries; marked < take && tries > 0; --tries) {
        const unsigned __int128 product = random.next() * columns;
        const std::uint64_t column = std::uint64_t(product >> 64);
        const std::uint64_t fraction = std::uint64_t(product);
        const std::uint64_t entry = table[column];
        // Branch-free: both tests are close to coin flips.
        const std::uint64_t own = column + 1, other = entry & indexMask;
        const std::uint64_t keep = std::uint64_t(0) - std::uint64_t(fraction < (entry & ~indexMask));
        const std::uint64_t k = other ^ ((own ^ other) & keep);
        std::uint64_t &word = chosen[k >> 6];
        const std::uint64_t taken = (word >> (k & 63)) & 1;
        word |= std::uint64_t(1) << (k & 63);
        slots[marked] = std::uint32_t(k);
        marked += 1 - taken;
    }
    clear.marked = marked;   // nothing above throws
    const std::size_t need = take - marked;
    if (need > 0)
        drawByKeys(random, ws, need, slots + marked);
}

void Sampler::drawSorted(std::uint64_t seed, std::uint64_t scheme, Workspace &ws,
                         std::vector<std::uint32_t> &points) const
{
    draw(seed, scheme, ws, points);
    const std::size_t words = (inverseWeight.size() + 63) / 64;
    if (points.size() < words / 4 || ws.chosen.size() != words) {
        std::sort(points.begin(), points.end());
        return;
    }
    // Distinct indices sort by a pass over a bitmap, the workspace's, which
    // every draw leaves clear and this one leaves clear again.
    std::uint64_t *bits = ws.chosen.data();
    for (std::uint32_t k : points)
        bits[k >> 6] |= std::uint64_t(1) << (k & 63);
    std::uint32_t *out = points.data();
    for (std::size_t w = 0; w < words; ++w) {
        for (std::uint64_t word = bits[w]; word; word &= word - 1)
            *out++ = std::uint32_t(w * 64 + unsigned(__builtin_ctzll(word)));
        bits[w] = 0;
    }
}

} // namespace dtolvan7
