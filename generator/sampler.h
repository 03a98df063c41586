#ifndef DTOLVAN7_SAMPLER_H
#define DTOLVAN7_SAMPLER_H

#include "memory.h"
#include "params.h"

#include <cstdint>
#include <vector>

namespace dtolvan7 {

// xoshiro256++, seeded through splitmix64.
class Random {
public:
    explicit Random(std::uint64_t seed);
    std::uint64_t next()
    {
        const std::uint64_t result = rotl(s[0] + s[3], 23) + s[0];
        const std::uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return result;
    }
    // Uniform in (0, 1].
    double uniform() { return double((next() >> 11) + 1) * 0x1.0p-53; }
    // Exponential with mean 1 (ziggurat).
    double exponential() { return exponentialFrom(next()); }
    // The same from a draw already made; inline for the common case.
    double exponentialFrom(std::uint64_t r)
    {
        const unsigned i = unsigned(r & 255);
        const std::uint64_t j = r >> 11;
        return j < zigguratEdge[i] ? double(j) * zigguratWidth[i] : exponentialSlow(r);
    }

private:
    double exponentialSlow(std::uint64_t r);
    static const std::uint64_t *const zigguratEdge;
    static const double *const zigguratWidth;
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t s[4];
};

// The stream of one scheme: a function of the run's seed and the scheme
// number only, so threads can take schemes in any order.
std::uint64_t schemeStreamSeed(std::uint64_t seed, std::uint64_t scheme);

// Relative density of grid index k (row-major, k = k1 * TD2 + k2).
double density(const Params &p, std::size_t k);

class Sampler {
public:
    // Builds the tables on up to `threads` threads.
    explicit Sampler(const Params &p, int threads = 1);

    std::size_t gridSize() const { return inverseWeight.size(); }
    std::size_t pointCount() const { return n; }

    // Scratch one thread reuses from scheme to scheme.
    struct Workspace {
        LargeVector<std::uint64_t> keys, middle;
        std::vector<std::uint32_t> histogram;
        LargeVector<std::uint64_t> chosen;   // one bit a grid point, clear between draws
    };
    // Allocates all that draws into `ws` need, so that they allocate
    // nothing; throws std::bad_alloc. Unprepared, a workspace grows as needed.
    void prepare(Workspace &ws) const;

    // Grid indices of scheme `scheme`, index 0 first, the rest in no order.
    void draw(std::uint64_t seed, std::uint64_t scheme, Workspace &ws,
              std::vector<std::uint32_t> &points) const;
    // The same in ascending order.
    void drawSorted(std::uint64_t seed, std::uint64_t scheme, Workspace &ws,
                    std::vector<std::uint32_t> &points) const;

private:
    std::size_t indexAt(std::size_t position) const
    {
        return order.empty() ? position + 1 : order[position];
    }
    // Indices 1..size-1 heaviest first, ties by index, into `order`.
    void sortByWeight(int threads);
    // The alias table, for runs that draw from it.
    void buildAlias(int threads);
    void drawByKeys(Random random, Workspace &ws, std::size_t need,
                    std::uint32_t *out) const;

    LargeVector<double> inverseWeight;   // 1/density, +inf where it underflows
    // Walker alias table over indices 1..size-1: per column, the chance of
    // keeping it in the top 40 bits and the other index in the low 24.
    LargeVector<std::uint64_t> alias;
    // Indices 1..size-1 by falling weight (empty: already in index order),
    // and the weight from each position on (one more, 0, at the end).
    LargeVector<std::uint32_t> order;
    LargeVector<double> suffix;
    double total = 0;               // weight of indices 1..size-1
    std::size_t keyed = 0;          // positions that get a key; the rest by jumps
    std::size_t aliasTries = 0;     // per draw, before the keys take over
    std::size_t n;
};

} // namespace dtolvan7

#endif
