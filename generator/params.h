#ifndef DTOLVAN7_PARAMS_H
#define DTOLVAN7_PARAMS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace dtolvan7 {

// Largest grid (TD1 x TD2): point indices must fit the 24 bits the sampler
// packs beside each key.
constexpr std::int64_t maxGridPoints = std::int64_t(1) << 24;
constexpr std::int64_t maxSchemes = 10000000;

struct Dimension {
    double rate = 0;          // 1/T2* in s^-1
    bool constantTime = false;
    double observeMHz = 1;
    double widthPpm = 1;

    double widthHz() const { return widthPpm * observeMHz; }
};

struct Params {
    double fraction = 1;
    int td1 = 1;
    int td2 = 1;
    Dimension dim[2];
    std::uint64_t seed = 0;   // 0: draw one
    std::int64_t schemes = 1;
    std::string outputDir;    // empty: the working directory

    std::size_t gridSize() const { return std::size_t(td1) * std::size_t(td2); }
    // round(f x TD1 x TD2), at least 1.
    std::size_t pointCount() const;
};

struct ParseResult {
    bool ok = false;
    Params params;
    std::string error;   // one line, no trailing newline
};

// argv[0] is the program name, as main() gets it.
ParseResult parseArguments(int argc, const char *const *argv);

// Value of DTOLVAN7_THREADS (null or empty: `fallback`). On a bad value,
// returns 0 and sets `error`.
int parseThreadCount(const char *text, int fallback, std::string &error);

// `text` for an error line: control characters (C0, DEL, C1), backslashes
// and bytes that are not UTF-8 escaped, so the line stays one line that a
// terminal only shows, whatever an argument or path holds.
std::string printable(const std::string &text);

// Number reading that ignores the user's locale. Both need the whole text.
bool parseDouble(const std::string &text, double &value);
bool parseWhole(const std::string &text, std::int64_t lo, std::int64_t hi, std::int64_t &value);

} // namespace dtolvan7

#endif
