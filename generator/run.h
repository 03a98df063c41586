#ifndef DTOLVAN7_RUN_H
#define DTOLVAN7_RUN_H

#include "params.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace dtolvan7 {

class Sampler;
class Scorer;

// Draws and scores schemes 1..count on `threads` threads; element s-1 is the
// score of scheme s. While they work, the calling thread calls
// `tick(schemes done)` about once a millisecond.
std::vector<double> scoreSchemes(const Sampler &sampler, const Scorer &scorer,
                                 std::uint64_t seed, std::int64_t count, int threads,
                                 const std::function<void(std::int64_t)> &tick = {});

// Scheme numbers of the `most` best, by score and then by scheme number.
std::vector<std::int64_t> rankSchemes(const std::vector<double> &scores, std::size_t most);

// The points of one scheme in ascending order, drawn again from its stream.
std::vector<std::uint32_t> schemePoints(const Sampler &sampler, std::uint64_t seed,
                                        std::int64_t scheme);

} // namespace dtolvan7

#endif
