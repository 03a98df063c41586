/*
 * Reads the 14 or 15 command-line arguments into Params, checking them in order and stopping at
 * the first bad one. The error is a single line that names the argument and quotes, through
 * printable(), what was given. Numbers are read with from_chars, so the locale plays no part.
 * Whole numbers also accept exact floating forms such as "1e+06". The same whole-number reader
 * checks a thread-count text.
 */
#include "params.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace dtolvan7 {

namespace {

// Indexed by argument number minus one, as describe() uses it, so the order must follow the
// positions in usage.
const char *const argumentNames[] = {
    "NUS fraction", "TD1", "TD2", "decay rate 1", "decay rate 2",
    "constant-time flag 1", "constant-time flag 2",
    "observe frequency 1", "observe frequency 2",
    "spectral width 1", "spectral width 2",
    "seed", "number of schemes", "reserved", "output directory",
};

const std::string usage =
    "usage: dtolvan7 FRACTION TD1 TD2 RATE1 RATE2 CT1 CT2 MHZ1 MHZ2 SW1 SW2 SEED SCHEMES 0 [OUTDIR]";

std::string describe(int index)
{
    return "argument " + std::to_string(index) + " (" + argumentNames[index - 1] + ")";
}

std::string complaint(int index, const std::string &expects, const std::string &got)
{
    return "dtolvan7: " + describe(index) + " must be " + expects + ", got \"" + printable(got) + "\"";
}

// An upper bound of int64's maximum is worded as no upper bound at all.
std::string wholeRange(std::int64_t lo, std::int64_t hi)
{
    if (hi == std::numeric_limits<std::int64_t>::max())
        return "a whole number of at least " + std::to_string(lo);
    return "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
}

// Length of the well-formed UTF-8 sequence at text[i] (no overlong forms,
// surrogates or code points past U+10FFFF), or 0.
std::size_t utf8Length(const std::string &text, std::size_t i)
{
    const auto at = [&](std::size_t j) { return static_cast<unsigned char>(text[j]); };
    const unsigned char lead = at(i);
    std::size_t length;
    unsigned char low = 0x80, high = 0xbf;   // bounds of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // A lead of E0 needs a second byte of at least A0, which rules out overlong three-byte
        // forms; a lead of ED caps it at 9F, which rules out surrogates.
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        // A lead of F0 likewise excludes overlong four-byte forms, and a lead of F4 caps it at 8F,
        // so nothing passes U+10FFFF.
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    // The length is checked before any continuation byte is read, so a sequence cut short by the
    // end of text gives 0 instead of reading past it.
    if (text.size() - i < length || at(i + 1) < low || at(i + 1) > high)
        return 0;
    for (std::size_t j = i + 2; j < i + length; ++j) {
        if (at(j) < 0x80 || at(j) > 0xbf)
            return 0;
    }
    return length;
}

} // namespace

std::string printable(const std::string &text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    auto escape = [&](unsigned char u) {
        out += "\\x";
        out += hex[u >> 4];
        out += hex[u & 15];
    };
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            // Text as it is when it is UTF-8, but not the C1 controls
            // (U+0080..U+009F, C2 80..C2 9F), which some terminals act on.
            const std::size_t length = utf8Length(text, i);
            const bool control = length == 2 && u == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
            if (length == 0 || control) {
                // Only the lead byte is escaped; the bytes after it are looked at again on their
                // own. A C1 control written as C2 85 therefore comes out as "\xc2\x85".
                escape(u);
                ++i;
            } else {
                out.append(text, i, length);
                i += length;
            }
            continue;
        }
        // Backslashes are doubled so that an escape in the output cannot be mistaken for text
        // taken from the input.
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (u < 0x20 || u == 0x7f)
            escape(u);
        else
            out += c;
        ++i;
    }
    return out;
}

std::size_t Params::pointCount() const
{
    // Example: fraction 0.25 on a 64 x 32 grid gives 512 points; a fraction so small that it
    // rounds below 1 still gives one point.
    const double n = std::round(fraction * double(gridSize()));
    return n < 1 ? 1 : std::size_t(n);
}

bool parseDouble(const std::string &text, double &value)
{
    const char *end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // Rejects an empty string, a leading plus sign or space, trailing text, and the inf or nan
    // that from_chars can read.
    return ec == std::errc() && ptr == end && std::isfinite(value);
}

bool parseWhole(const std::string &text, std::int64_t lo, std::int64_t hi, std::int64_t &value)
{
    const char *end = text.data() + text.size();
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), end, v);
    if (ec == std::errc() && ptr == end) {
        value = v;
        return v >= lo && v <= hi;
    }
    // %g writes large counts as "1e+06": take any text that names a whole number.
    double d = 0;
    // Takes doubles with no fractional part inside the range, up to 2^53, beyond which a double no
    // longer holds every whole number: "1e+06" gives 1000000, while "2.5" fails.
    if (!parseDouble(text, d) || d != std::floor(d) || d < double(lo) || d > double(hi)
        || std::fabs(d) > 9007199254740992.0)
        return false;
    value = std::int64_t(d);
    return true;
}

ParseResult parseArguments(int argc, const char *const *argv)
{
    ParseResult r;
    const int count = argc - 1;
    if (count < 14) {
        // With 10 arguments given, this names argument 11 (spectral width 2).
        r.error = "dtolvan7: " + describe(count + 1) + " is missing; " + usage;
        return r;
    }
    if (count > 15) {
        r.error = "dtolvan7: argument 16 is one too many (14 or 15 are expected); " + usage;
        return r;
    }

    Params &p = r.params;
    auto arg = [&](int index) { return std::string(argv[index]); };

    auto number = [&](int index, double lo, bool loOpen, double hi, const char *expects,
                      double &out) {
        double v = 0;
        if (!parseDouble(arg(index), v) || (loOpen ? v <= lo : v < lo) || v > hi) {
            r.error = complaint(index, expects, arg(index));
            return false;
        }
        out = v;
        return true;
    };
    auto whole = [&](int index, std::int64_t lo, std::int64_t hi, const std::string &expects,
                     std::int64_t &out) {
        if (!parseWhole(arg(index), lo, hi, out)) {
            r.error = complaint(index, expects, arg(index));
            return false;
        }
        return true;
    };
    const double inf = std::numeric_limits<double>::infinity();
    std::int64_t w = 0;

    if (!number(1, 0, true, 1, "a number greater than 0 and at most 1", p.fraction))
        return r;
    for (int d = 0; d < 2; ++d) {
        if (!whole(2 + d, 1, maxGridPoints, wholeRange(1, maxGridPoints), w))
            return r;
        (d == 0 ? p.td1 : p.td2) = int(w);
    }
    // Each side may reach maxGridPoints alone, so the product is checked in 64 bits: 8192 x 4096
    // is 2^25, over the 2^24 limit.
    if (std::int64_t(p.td1) * p.td2 > maxGridPoints) {
        r.error = "dtolvan7: " + describe(3) + " makes a grid of " + std::to_string(p.td1)
                + " x " + std::to_string(p.td2) + " points, more than "
                + std::to_string(maxGridPoints) + ", got \"" + printable(arg(3)) + "\"";
        return r;
    }
    for (int d = 0; d < 2; ++d) {
        // Decay rates may be 0, while observe frequencies and widths must be above 0.
        if (!number(4 + d, 0, false, inf, "a number of at least 0", p.dim[d].rate))
            return r;
    }
    for (int d = 0; d < 2; ++d) {
        if (!whole(6 + d, 0, 1, "0 or 1", w))
            return r;
        p.dim[d].constantTime = w == 1;
    }
    for (int d = 0; d < 2; ++d) {
        if (!number(8 + d, 0, true, inf, "a number greater than 0", p.dim[d].observeMHz))
            return r;
    }
    for (int d = 0; d < 2; ++d) {
        if (!number(10 + d, 0, true, inf, "a number greater than 0", p.dim[d].widthPpm))
            return r;
    }
    {
        // Seeds may use all 64 bits, beyond what int64 holds.
        const std::string text = arg(12);
        const char *end = text.data() + text.size();
        std::uint64_t s = 0;
        auto [ptr, ec] = std::from_chars(text.data(), end, s);
        // Plain digits up to 2^64 - 1 are taken directly; other forms, such as "1e+06", go through
        // parseWhole and are limited to int64's range.
        if (ec == std::errc() && ptr == end) {
            p.seed = s;
        } else if (parseWhole(text, 0, std::numeric_limits<std::int64_t>::max(), w)) {
            p.seed = std::uint64_t(w);
        } else {
            r.error = complaint(12, "a whole number of at least 0", text);
            return r;
        }
    }
    if (!whole(13, 1, maxSchemes, wholeRange(1, maxSchemes), p.schemes))
        return r;
    // Through parseWhole, forms such as "0.0" or "0e0" also pass.
    if (!whole(14, 0, 0, "0", w))
        return r;
    if (count == 15) {
        p.outputDir = arg(15);
        // An empty value would mean the working directory, so giving it explicitly is refused.
        if (p.outputDir.empty()) {
            r.error = "dtolvan7: " + describe(15) + " must not be empty; leave it out for the working directory";
            return r;
        }
    }
    r.ok = true;
    return r;
}

int parseThreadCount(const char *text, int fallback, std::string &error)
{
    if (!text || !*text)
        return fallback;
    std::int64_t v = 0;
    // No valid count is 0, so the caller can tell this failure from the return value alone.
    if (!parseWhole(text, 1, 4096, v)) {
        error = std::string("dtolvan7: DTOLVAN7_THREADS must be a whole number from 1 to 4096, got \"")
              + printable(text) + "\"";
        return 0;
    }
    return int(v);
}

} // namespace dtolvan7
