#include "output.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace dtolvan7 {

namespace fs = std::filesystem;

const char *const temporaryName = ".dtolvan7.tmp";

namespace {

std::string charsOf(double v, std::chars_format format, int precision)
{
    char buf[64];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, format, precision);
    return ec == std::errc() ? std::string(buf, ptr) : std::string("nan");
}

std::string quoted(const fs::path &p)
{
    return "\"" + printable(p.string()) + "\"";
}

std::string reason(int error)
{
    return std::strerror(error);
}

// Room enough for any line below.
constexpr std::size_t longestLine = 64;

char *putWhole(char *p, std::uint64_t v)
{
    return std::to_chars(p, p + 20, v).ptr;
}

char *putScore(char *p, double v)
{
    if (!(v >= 0 && v < 1e12)) {
        // Not a score the scorer gives; cut short so the line still fits.
        const std::string s = formatScore(v);
        return std::copy(s.begin(), s.begin() + std::ptrdiff_t(std::min<std::size_t>(s.size(), 40)), p);
    }
    const std::int64_t micros = scoreMicros(v);
    p = putWhole(p, std::uint64_t(micros / 1000000));
    *p++ = '.';
    std::int64_t fraction = micros % 1000000;
    for (int i = 5; i >= 0; --i, fraction /= 10)
        p[i] = char('0' + fraction % 10);
    return p + 6;
}

char *putPoint(char *p, std::uint32_t index, int td2)
{
    if (td2 == 1)
        return putWhole(p, index);
    p = putWhole(p, index / std::uint32_t(td2));
    *p++ = ' ';
    return putWhole(p, index % std::uint32_t(td2));
}

// One file written through the folder's temporary name: text goes straight
// into a buffer that is written out as it fills, and only a complete file is
// renamed into place. Anything short of commit() removes the temporary file.
class TextFile {
public:
    explicit TextFile(const fs::path &target)
        : target(target), temp(target.parent_path() / temporaryName), buffer(1 << 20)
    {
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0)
            failure = errno;
    }
    ~TextFile()
    {
        if (fd >= 0)
            ::close(fd);
        if (!committed)
            ::unlink(temp.c_str());
    }
    TextFile(const TextFile &) = delete;
    TextFile &operator=(const TextFile &) = delete;

    // Space for one line; end it with `done`.
    char *line()
    {
        if (buffer.size() - used < longestLine)
            flush();
        return buffer.data() + used;
    }
    void done(char *end)
    {
        *end++ = '\n';
        used = std::size_t(end - buffer.data());
    }
    void text(const std::string &s)
    {
        if (buffer.size() - used < s.size())
            flush();
        if (s.size() > buffer.size()) {
            writeOut(s.data(), s.size());
            return;
        }
        std::memcpy(buffer.data() + used, s.data(), s.size());
        used += s.size();
    }

    bool commit(std::string &error)
    {
        flush();
        if (fd >= 0 && ::close(fd) != 0 && !failure)
            failure = errno;
        fd = -1;
        if (!failure && ::rename(temp.c_str(), target.c_str()) != 0)
            failure = errno;
        if (failure) {
            error = "dtolvan7: cannot write " + quoted(target) + ": " + reason(failure);
            return false;
        }
        committed = true;
        return true;
    }

private:
    void flush()
    {
        writeOut(buffer.data(), used);
        used = 0;
    }
    void writeOut(const char *p, std::size_t left)
    {
        while (left > 0 && !failure) {
            const ssize_t n = ::write(fd, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                failure = n < 0 ? errno : EIO;
                break;
            }
            p += n;
            left -= std::size_t(n);
        }
    }

    fs::path target;
    fs::path temp;
    std::vector<char> buffer;
    std::size_t used = 0;
    int fd = -1;
    int failure = 0;
    bool committed = false;
};

// Calls tick every so many lines, and tells it the total.
class LineCount {
public:
    explicit LineCount(const std::function<void(std::int64_t)> &tick) : tick(tick) {}
    void add(std::int64_t n = 1)
    {
        lines += n;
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

bool ourSchedule(const std::string &name)
{
    const std::string prefix = "nuslist_";
    if (name.size() < prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9')
            return false;
    }
    return true;
}

bool removeIfThere(const fs::path &file, std::string &error)
{
    if (::unlink(file.c_str()) == 0 || errno == ENOENT)
        return true;
    error = "dtolvan7: cannot remove " + quoted(file) + ": " + reason(errno);
    return false;
}

// A byte written finds a read-only or full file system before the work.
bool probe(const fs::path &folder, std::string &error)
{
    const fs::path temp = folder / temporaryName;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    int failure = fd < 0 ? errno : 0;
    if (fd >= 0) {
        if (::write(fd, "\n", 1) != 1)
            failure = errno;
        if (::close(fd) != 0 && !failure)
            failure = errno;
        ::unlink(temp.c_str());
    }
    if (failure)
        error = "dtolvan7: cannot write in output folder " + quoted(folder) + ": " + reason(failure);
    return !failure;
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
    if (v < 1000 && std::fabs(part - 0.5) > 1e-6)
        return std::int64_t(whole) + (part > 0.5);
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
    char buf[48];
    std::snprintf(buf, sizeof buf, "nuslists/nuslist_%06lld", static_cast<long long>(scheme));
    return buf;
}

std::string formatPoint(std::uint32_t index, int td2)
{
    char buf[longestLine];
    return std::string(buf, putPoint(buf, index, td2));
}

bool prepareOutput(const fs::path &dir, std::string &error)
{
    const char *const folders[] = {"score", "nuslists"};
    for (const char *sub : folders) {
        const fs::path folder = dir / sub;
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec || !fs::is_directory(folder)) {
            error = "dtolvan7: cannot create output folder " + quoted(folder)
                  + (ec ? ": " + ec.message() : std::string(": not a folder"));
            return false;
        }
    }
    // From here on the folder is this run's: whatever ends it, an earlier
    // result must not be taken for its own.
    if (!removeIfThere(dir / "score" / "nus_top.out", error))
        return false;
    for (const char *sub : folders) {
        if (!probe(dir / sub, error))
            return false;
    }
    const fs::path lists = dir / "nuslists";
    std::error_code ec;
    for (fs::directory_iterator it(lists, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type;
        if (ourSchedule(it->path().filename().string()) && !it->is_directory(type)
            && !removeIfThere(it->path(), error))
            return false;
    }
    if (ec) {
        error = "dtolvan7: cannot read output folder " + quoted(lists) + ": " + ec.message();
        return false;
    }
    return true;
}

std::int64_t resultLines(const Params &p, std::size_t ranked)
{
    // Every scheme's score; each ranked schedule, the best twice; the header.
    const std::int64_t schedules = std::int64_t(ranked + (ranked > 0));
    return p.schemes + schedules * std::int64_t(p.pointCount()) + 12 + std::int64_t(ranked);
}

bool writeResults(const fs::path &dir, const Params &p, std::uint64_t seed,
                  const std::vector<double> &scores, const std::vector<Ranked> &ranked,
                  std::string &error, const std::function<void(std::int64_t)> &tick)
{
    LineCount count(tick);
    for (const Ranked &r : ranked) {
        TextFile file(dir / schemeFile(r.scheme));
        pointLines(file, r.points, p.td2, count);
        if (!file.commit(error))
            return false;
    }

    {
        TextFile file(dir / "score" / "scores.out");
        for (std::size_t i = 0; i < scores.size(); ++i) {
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
    TextFile file(dir / "score" / "nus_top.out");
    file.text(top);
    count.add(std::count(top.begin(), top.end(), '\n'));
    if (!ranked.empty())
        pointLines(file, ranked[0].points, p.td2, count);
    return file.commit(error);
}

} // namespace dtolvan7
