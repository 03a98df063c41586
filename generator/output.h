#ifndef DTOLVAN7_OUTPUT_H
#define DTOLVAN7_OUTPUT_H

#include "params.h"

#include <cstdint>
#include <filesystem>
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

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that
// no file this run opens takes the place of a standard stream. False if
// /dev/null cannot be opened.
bool openStandardStreams();

// A temporary file left by a killed run: ".dtolvan7-" 12 of [0-9a-z] ".tmp".
// No other program makes such names, so the next run removes them.
bool temporaryName(const std::string &name);

// The output folder of one run: descriptors of it and its two subfolders,
// opened once, and an exclusive lock on it, all held until destroyed (or the
// process ends). Everything is written through the descriptors, so a folder
// swapped for a link meanwhile does not move the writes.
class OutputFolder {
public:
    struct Folder {
        int fd = -1;
        std::filesystem::path path;   // for messages
        bool unnamed = true;          // O_TMPFILE and linkat work here
    };

    OutputFolder() = default;
    ~OutputFolder();
    OutputFolder(const OutputFolder &) = delete;
    OutputFolder &operator=(const OutputFolder &) = delete;

    Folder top, score, lists;
};

// Makes `dir` and opens it, takes its lock (another run there: fails at
// once, having touched nothing), then makes and opens score/ and nuslists/
// (following links there) and removes what an earlier run left that could
// pass for this run's result: score/nus_top.out, score/scores.out, temporary
// files and the schedules (nuslists/nuslist_NNNNNN), and nothing else. Last
// a byte written in each subfolder checks that files can be written. On
// failure returns false with a one-line message.
bool prepareOutput(const std::filesystem::path &dir, OutputFolder &out, std::string &error);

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
