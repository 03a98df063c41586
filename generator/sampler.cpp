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
    const std::size_t td2 = std::size_t(p.td2);
    return std::exp(-(exponentOf(p.dim[0], k / td2) + exponentOf(p.dim[1], k % td2)));
}

Sampler::Sampler(const Params &p) : inverseWeight(p.gridSize()), n(p.pointCount())
{
    const std::size_t td2 = std::size_t(p.td2);
    for (std::size_t k = 0; k < inverseWeight.size(); ++k)
        inverseWeight[k] = std::exp(exponentOf(p.dim[0], k / td2) + exponentOf(p.dim[1], k % td2));
}

namespace {

// Appends the indices of the `take` smallest of keys[0..m) (0 < take < m) to
// `points`. Floyd-Rivest in one step: a strided sample of the keys (which are
// random) brackets the cut, one branch-free pass splits off the keys surely
// in and the few near the cut, and only those few need a selection.
void selectSmallest(Sampler::Workspace &ws, std::size_t m, std::size_t take,
                    std::vector<std::uint32_t> &points)
{
    constexpr std::uint64_t indexMask = (std::uint64_t(1) << 24) - 1;
    std::uint64_t *keys = ws.keys.data();
    auto emit = [&](const std::uint64_t *from, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i)
            points.push_back(std::uint32_t(from[i] & indexMask));
    };
    auto plain = [&] {
        std::nth_element(keys, keys + take - 1, keys + m);
        emit(keys, take);
    };
    if (m < 64) {
        plain();
        return;
    }

    const double cube = std::cbrt(double(m));
    const std::size_t s = std::min(m, std::size_t(cube * cube));
    ws.sample.resize(s);
    for (std::size_t i = 0; i < s; ++i)
        ws.sample[i] = keys[i * m / s];
    const double q = double(take) / double(m);
    const double spread = 3.0 * std::sqrt(q * (1 - q) * double(s)) + 2.0;
    const double centre = q * double(s);
    std::uint64_t lo = 0, hi = ~std::uint64_t(0);
    if (centre - spread >= 0) {
        const std::size_t r = std::size_t(centre - spread);
        std::nth_element(ws.sample.begin(), ws.sample.begin() + std::ptrdiff_t(r), ws.sample.end());
        lo = ws.sample[r];
    }
    if (centre + spread < double(s)) {
        const std::size_t r = std::size_t(centre + spread);
        std::nth_element(ws.sample.begin(), ws.sample.begin() + std::ptrdiff_t(r), ws.sample.end());
        hi = ws.sample[r];
    }

    ws.low.resize(m);
    ws.middle.resize(m);
    std::uint64_t *low = ws.low.data();
    std::uint64_t *middle = ws.middle.data();
    std::size_t lows = 0, middles = 0;
    for (std::size_t i = 0; i < m; ++i) {
        const std::uint64_t k = keys[i];
        low[lows] = k;
        lows += k < lo;
        middle[middles] = k;
        middles += (k >= lo) & (k < hi);
    }
    if (lows > take || lows + middles < take) {
        plain();   // the sample missed the cut: rare
        return;
    }
    const std::size_t rest = take - lows;
    if (rest > 0 && rest < middles)
        std::nth_element(middle, middle + rest - 1, middle + middles);
    emit(low, lows);
    emit(middle, rest);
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
    constexpr std::uint64_t indexMask = (std::uint64_t(1) << 24) - 1;
    constexpr double tiny = std::numeric_limits<double>::min();
    for (std::size_t k = 1; k < size; ++k) {
        const double e = random.exponentialFrom(random.next());
        const double key = std::max(e, tiny) * inv[k];
        std::uint64_t bits;
        std::memcpy(&bits, &key, sizeof bits);
        keys[k - 1] = (bits & ~indexMask) | std::uint64_t(k);
    }
    selectSmallest(ws, others, take, points);
}

} // namespace dtolvan7
