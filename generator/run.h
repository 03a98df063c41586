#ifndef DTOLVAN7_RUN_H
#define DTOLVAN7_RUN_H

#include "params.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <vector>

namespace dtolvan7 {

class Sampler;
class Scorer;

// Called with the number of items done: about every 2 ms while threads work,
// after each batch when the calling thread works itself, and once at the end
// with them all.
using Tick = std::function<void(std::int64_t)>;

// Not enough memory for even one workspace of the grid, on the calling
// thread alone.
struct NoWorkspace : std::bad_alloc {
    const char *what() const noexcept override { return "no memory for a workspace"; }
};

// Threads worth starting for `schemes` schemes, at most `requested`: each
// needs a workspace the size of the grid, whose first touch costs about as
// much as a scheme, so a thread gets at least 8 schemes or is not started.
int usefulThreads(int requested, std::int64_t schemes);

// Scoring schemes 1..count, with what it needs before the first got at
// once: the scores and one workspace, which the first thread to start takes,
// or the calling thread when none does. A run short of memory fails here,
// before it changes anything.
class Scoring {
public:
    // Throws std::bad_alloc for the scores, NoWorkspace for the workspace.
    Scoring(const Sampler &sampler, const Scorer &scorer, std::uint64_t seed, std::int64_t count);
    Scoring(const Scoring &) = delete;
    Scoring &operator=(const Scoring &) = delete;

    // Draws and scores them on up to `threads` threads (those that can be
    // started and get a workspace; the calling thread when none can, or with
    // `threads` 0); element s-1 is the score of scheme s. Once.
    std::vector<double> run(int threads, const Tick &tick = {});

private:
    struct Space;
    std::shared_ptr<Space> makeSpace() const;

    const Sampler &sampler;
    const Scorer &scorer;
    std::uint64_t seed;
    std::int64_t count;
    std::vector<double> scores;
    std::shared_ptr<Space> first;
};

// Scoring(...).run(threads, tick). Throws NoWorkspace when not even the
// calling thread can get a workspace.
std::vector<double> scoreSchemes(const Sampler &sampler, const Scorer &scorer,
                                 std::uint64_t seed, std::int64_t count, int threads,
                                 const Tick &tick = {});

// Scheme numbers of the `most` best, by score as written (six decimals) and
// then by scheme number.
std::vector<std::int64_t> rankSchemes(const std::vector<double> &scores, std::size_t most);

// The points of one scheme in ascending order, drawn again from its stream.
std::vector<std::uint32_t> schemePoints(const Sampler &sampler, std::uint64_t seed,
                                        std::int64_t scheme);

// schemePoints of each of `schemes`, on up to `threads` threads (0: the
// calling thread).
std::vector<std::vector<std::uint32_t>> schemePoints(const Sampler &sampler, std::uint64_t seed,
                                                     const std::vector<std::int64_t> &schemes,
                                                     int threads, const Tick &tick = {});

} // namespace dtolvan7

#endif
