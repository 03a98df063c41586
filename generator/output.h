#ifndef DTOLVAN7_OUTPUT_H
#define DTOLVAN7_OUTPUT_H

#include "folder.h"
#include "params.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dtolvan7 {

// Numbers as Kestrove writes them: %g with six significant digits, C locale.
std::string formatNumber(double v);
// Six decimals.
std::string formatScore(double v);
// A score (0 <= v < 1e12) as formatScore rounds it, in millionths: what
// ranks it, so that ties are ties as written.
std::int64_t scoreMicros(double v);
// "nuslists/nuslist_000042"
std::string schemeFile(std::int64_t scheme);
// "k" or "k1 k2".
std::string formatPoint(std::uint32_t index, int td2);

struct Ranked {
    std::int64_t scheme;
    double score;
    std::vector<std::uint32_t> points;   // ascending
};

// Lines writeResults() writes for `ranked` ranked schemes.
std::int64_t resultLines(const Params &p, std::size_t ranked);

// Writes nuslists, score/scores.out and last score/nus_top.out, each into a
// new temporary file renamed into place once complete. `tick` gets the lines
// written so far, now and then.
bool writeResults(const OutputFolder &out, const Params &p, std::uint64_t seed,
                  const std::vector<double> &scores, const std::vector<Ranked> &ranked,
                  std::string &error, const std::function<void(std::int64_t)> &tick = {});

} // namespace dtolvan7

#endif
