/*
 * Formats numbers, scores and grid points, and writes the run's result files: a point list for
 * each ranked scheme, every scheme's score, and a summary with a header, the ranking and the best
 * scheme's points. Each line is built straight into the buffer that TextFile::line() returns and
 * then closed with done(). Scores are written from scoreMicros(), the same millionths rankSchemes
 * sorts by, so a written score and its rank agree. LineCount counts the lines written, so a tick
 * callback can measure progress against resultLines().
 */
#include "output.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace dtolvan7 {

namespace {

// Gives "nan" whenever to_chars reports an error, as for 1e300 in fixed notation, which needs more
// than the 64 characters here.
std::string charsOf(double v, std::chars_format format, int precision)
{
    char buf[64];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, format, precision);
    return ec == std::errc() ? std::string(buf, ptr) : std::string("nan");
}

// Room enough for any line below.
constexpr std::size_t longestLine = TextFile::lineRoom;

// Writes v in decimal with no terminator and returns the end. The largest uint64 takes 20 digits,
// so the caller must have that much room.
char *putWhole(char *p, std::uint64_t v)
{
    return std::to_chars(p, p + 20, v).ptr;
}

char *putScore(char *p, double v)
{
    if (!(v >= 0 && v < 1e12)) {
        // Not a score the scorer gives; cut short so the line still fits.
        const std::string s = formatScore(v);
        // The fixed text of a huge value runs to hundreds of digits, so only its first 40
        // characters are kept.
        return std::copy(s.begin(), s.begin() + std::ptrdiff_t(std::min<std::size_t>(s.size(), 40)), p);
    }
    // Example: 2.5 gives 2500000 millionths, written as 2, a point, and then 500000.
    const std::int64_t micros = scoreMicros(v);
    p = putWhole(p, std::uint64_t(micros / 1000000));
    *p++ = '.';
    std::int64_t fraction = micros % 1000000;
    // Fills the six digits from the right, which keeps leading zeros: 42 millionths end in
    // ".000042".
    for (int i = 5; i >= 0; --i, fraction /= 10)
        p[i] = char('0' + fraction % 10);
    return p + 6;
}

// With td2 of 1 the index stands alone; otherwise it splits into index / td2 and index % td2, so
// 17 with td2 5 gives "3 2".
char *putPoint(char *p, std::uint32_t index, int td2)
{
    if (td2 == 1)
        return putWhole(p, index);
    p = putWhole(p, index / std::uint32_t(td2));
    *p++ = ' ';
    return putWhole(p, index % std::uint32_t(td2));
}

// Calls tick every so many lines, and tells it the total.
class LineCount {
public:
    explicit LineCount(const std::function<void(std::int64_t)> &tick) : tick(tick) {}
    void add(std::int64_t n = 1)
    {
        lines += n;
        // Ticks at most once per 65536 lines. A bulk add, such as the header's lines, can cross a
        // threshold and still ticks only once.
        if (tick && lines >= nextTick) {
            tick(lines);
            nextTick = lines + 65536;
        }
    }

private:
    const std::function<void(std::int64_t)> &tick;
    std::int64_t lines = 0;
    std::int64_t nextTick = 65536;
};

void pointLines(TextFile &file, const std::vector<std::uint32_t> &points, int td2, LineCount &count)
{
    for (std::uint32_t k : points) {
        file.done(putPoint(file.line(), k, td2));
        count.add();
    }
}

// "nuslist_000042", in nuslists/.
std::string scheduleName(std::int64_t scheme)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "nuslist_%06lld", static_cast<long long>(scheme));
    return buf;
}

} // namespace

std::string formatNumber(double v)
{
    return charsOf(v, std::chars_format::general, 6);
}

std::string formatScore(double v)
{
    if (!(v >= 0 && v < 1e12))
        return charsOf(v, std::chars_format::fixed, 6);
    char buf[longestLine];
    return std::string(buf, putScore(buf, v));
}

std::int64_t scoreMicros(double v)
{
    // Exact unless x is within rounding of a half, or too large to hold
    // millionths: then as to_chars rounds, which is what is written.
    const double x = v * 1e6;
    const double whole = std::floor(x);
    const double part = x - whole;
    // Below 1000, x is under 1e9, well within the whole numbers a double holds exactly. A fraction
    // clearly away from one half then rounds the way to_chars would: 0.25 gives 250000.
    if (v < 1000 && std::fabs(part - 0.5) > 1e-6)
        return std::int64_t(whole) + (part > 0.5);
    // Otherwise the six-decimal text is read back digit by digit, skipping the point:
    // "1234.500000" gives 1234500000. A to_chars error gives 0.
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    std::int64_t micros = 0;
    for (const char *p = buf; ec == std::errc() && p != end; ++p) {
        if (*p != '.')
            micros = micros * 10 + (*p - '0');
    }
    return micros;
}

std::string schemeFile(std::int64_t scheme)
{
    return "nuslists/" + scheduleName(scheme);
}

std::string formatPoint(std::uint32_t index, int td2)
{
    char buf[longestLine];
    return std::string(buf, putPoint(buf, index, td2));
}

std::int64_t resultLines(const Params &p, std::size_t ranked)
{
    // Every scheme's score; each ranked schedule, the best twice; the header.
    const std::int64_t schedules = std::int64_t(ranked + (ranked > 0));
    return p.schemes + schedules * std::int64_t(p.pointCount()) + 12 + std::int64_t(ranked);
}

bool writeResults(const OutputFolder &out, const Params &p, std::uint64_t seed,
                  const std::vector<double> &scores, const std::vector<Ranked> &ranked,
                  std::string &error, const std::function<void(std::int64_t)> &tick)
{
    LineCount count(tick);
    for (const Ranked &r : ranked) {
        TextFile file(out.lists, scheduleName(r.scheme));
        pointLines(file, r.points, p.td2, count);
        // A failed commit returns at once with the error from commit; files committed before it
        // stay in place.
        if (!file.commit(error))
            return false;
    }

    {
        TextFile file(out.score, "scores.out");
        for (std::size_t i = 0; i < scores.size(); ++i) {
            // Schemes are numbered from 1, as the ranking numbers them.
            char *at = putWhole(file.line(), i + 1);
            *at++ = ' ';
            file.done(putScore(at, scores[i]));
            count.add();
        }
        if (!file.commit(error))
            return false;
    }

    auto pair = [](const std::string &a, const std::string &b) { return a + " " + b; };
    const Dimension &d1 = p.dim[0];
    const Dimension &d2 = p.dim[1];
    std::string top;
    top += "# dtolvan7 NUS schedules, best first\n";
    top += "# fraction " + formatNumber(p.fraction) + "\n";
    top += "# grid " + pair(std::to_string(p.td1), std::to_string(p.td2)) + "\n";
    top += "# decay rate 1/s " + pair(formatNumber(d1.rate), formatNumber(d2.rate)) + "\n";
    top += "# constant time " + pair(d1.constantTime ? "1" : "0", d2.constantTime ? "1" : "0") + "\n";
    top += "# observe MHz " + pair(formatNumber(d1.observeMHz), formatNumber(d2.observeMHz)) + "\n";
    top += "# spectral width ppm " + pair(formatNumber(d1.widthPpm), formatNumber(d2.widthPpm)) + "\n";
    top += "# points " + std::to_string(p.pointCount()) + "\n";
    top += "# schemes " + std::to_string(p.schemes) + "\n";
    top += "# seed " + std::to_string(seed) + "\n";
    top += "# rank scheme score file\n";
    for (std::size_t i = 0; i < ranked.size(); ++i) {
        top += std::to_string(i + 1) + " " + std::to_string(ranked[i].scheme) + " "
             + formatScore(ranked[i].score) + " " + schemeFile(ranked[i].scheme) + "\n";
    }
    if (!ranked.empty())
        top += "# best schedule, scheme " + std::to_string(ranked[0].scheme) + "\n";
    TextFile file(out.score, "nus_top.out");
    file.text(top);
    // The header goes in as one block of text, so its lines are counted by their newlines.
    count.add(std::count(top.begin(), top.end(), '\n'));
    if (!ranked.empty())
        pointLines(file, ranked[0].points, p.td2, count);
    return file.commit(error);
}

} // namespace dtolvan7
