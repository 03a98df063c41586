#include "sampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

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

Sampler::Sampler(const Params &p) : inverseWeight(p.gridSize()), n(p.pointCount())
{
    for (std::size_t k = 0; k < inverseWeight.size(); ++k)
        inverseWeight[k] = std::exp(exponentAt(p, k));
}

namespace {

// Grid indices sit in the low 24 bits of a packed key.
constexpr std::uint64_t indexMask = (std::uint64_t(1) << 24) - 1;

// Appends the indices of the `take` smallest of keys[0..m) (0 < take < m) to
// `points`. A radix pass instead of a comparison select: keys are positive
// doubles, whose bits sort like their values, so the top bits give buckets of
// 1/32 binade. Counting finds the bucket of the cut; keys below it go in
// whole and only that bucket needs a selection.
void selectSmallest(Sampler::Workspace &ws, std::size_t m, std::size_t take,
                    std::uint64_t smallest, std::vector<std::uint32_t> &points)
{
    constexpr int shift = 47;
    constexpr std::size_t buckets = 2048;   // 64 binades; beyond, one last bucket
    std::uint64_t *keys = ws.keys.data();
    const std::uint64_t base = smallest >> shift;
    auto bucketOf = [base](std::uint64_t k) {
        return std::min<std::uint64_t>((k >> shift) - base, buckets - 1);
    };

    std::vector<std::uint32_t> &histogram = ws.histogram;
    histogram.assign(buckets, 0);
    for (std::size_t i = 0; i < m; ++i)
        ++histogram[bucketOf(keys[i])];
    std::uint64_t cut = 0;
    std::size_t below = 0;
    while (below + histogram[cut] < take)
        below += histogram[cut++];

    // The keys below the cut move to the front in place (a write never passes
    // the read); the cut's bucket, known in size, gets its own buffer.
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
    for (std::size_t i = 0; i < lows; ++i)
        points.push_back(std::uint32_t(low[i] & indexMask));
    for (std::size_t i = 0; i < need; ++i)
        points.push_back(std::uint32_t(inside[i] & indexMask));
}

} // namespace

void Sampler::draw(std::uint64_t seed, std::uint64_t scheme, Workspace &ws,
                   std::vector<std::uint32_t> &points) const
{
    // Successive weighted sampling without replacement is the same as keeping
    // the smallest E/w, E exponential (Efraimidis-Spirakis). The key's top 40
    // bits go above the 24-bit index, so one integer compare orders by key and
    // breaks ties by index: the chosen set is the same whatever selects it.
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
    ws.keys.resize(others);
    std::uint64_t *keys = ws.keys.data();
    const double *inv = inverseWeight.data();
    constexpr double tiny = std::numeric_limits<double>::min();
    std::uint64_t smallest = ~std::uint64_t(0);
    for (std::size_t k = 1; k < size; ++k) {
        const double e = random.exponentialFrom(random.next());
        const double key = std::max(e, tiny) * inv[k];
        std::uint64_t bits;
        std::memcpy(&bits, &key, sizeof bits);
        const std::uint64_t packed = (bits & ~indexMask) | std::uint64_t(k);
        keys[k - 1] = packed;
        smallest = std::min(smallest, packed);
    }
    selectSmallest(ws, others, take, smallest, points);
}

} // namespace dtolvan7
