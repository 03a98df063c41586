#ifndef DTOLVAN7_OUTPUT_H
#define DTOLVAN7_OUTPUT_H

#include "params.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace dtolvan7 {

// Numbers as Kestrove writes them: %g with six significant digits, C locale.
std::string formatNumber(double v);
// Six decimals.
std::string formatScore(double v);
// "nuslists/nuslist_000042"
std::string schemeFile(std::int64_t scheme);
// "k" or "k1 k2".
std::string formatPoint(std::uint32_t index, int td2);

// Creates score/ and nuslists/ under `dir` and checks that files can be made
// there. On failure returns false with a one-line message.
bool prepareOutput(const std::filesystem::path &dir, std::string &error);

struct Ranked {
    std::int64_t scheme;
    double score;
    std::vector<std::uint32_t> points;   // ascending
};

// Writes nuslists, score/scores.out and last score/nus_top.out, each through
// a temporary file renamed into place.
bool writeResults(const std::filesystem::path &dir, const Params &p, std::uint64_t seed,
                  const std::vector<double> &scores, const std::vector<Ranked> &ranked,
                  std::string &error);

} // namespace dtolvan7

#endif
