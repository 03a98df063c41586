#include "output.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <unistd.h>

namespace dtolvan7 {

namespace fs = std::filesystem;

namespace {

std::string charsOf(double v, std::chars_format format, int precision)
{
    char buf[64];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, format, precision);
    return ec == std::errc() ? std::string(buf, ptr) : std::string("nan");
}

std::string quoted(const fs::path &p)
{
    return "\"" + p.string() + "\"";
}

// Temporary name in the same folder, so the rename cannot cross file systems.
bool writeFile(const fs::path &target, const std::string &content, std::string &error)
{
    fs::path temp = target;
    temp += ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (out)
            out.write(content.data(), std::streamsize(content.size()));
        if (out)
            out.close();
        if (!out) {
            std::error_code ignored;
            fs::remove(temp, ignored);
            error = "dtolvan7: cannot write " + quoted(target);
            return false;
        }
    }
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        error = "dtolvan7: cannot write " + quoted(target) + ": " + ec.message();
        return false;
    }
    return true;
}

std::string pointLines(const std::vector<std::uint32_t> &points, int td2)
{
    std::string s;
    for (std::uint32_t k : points)
        s += formatPoint(k, td2) + "\n";
    return s;
}

} // namespace

std::string formatNumber(double v)
{
    return charsOf(v, std::chars_format::general, 6);
}

std::string formatScore(double v)
{
    return charsOf(v, std::chars_format::fixed, 6);
}

std::string schemeFile(std::int64_t scheme)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "nuslists/nuslist_%06lld", static_cast<long long>(scheme));
    return buf;
}

std::string formatPoint(std::uint32_t index, int td2)
{
    if (td2 == 1)
        return std::to_string(index);
    return std::to_string(index / std::uint32_t(td2)) + " " + std::to_string(index % std::uint32_t(td2));
}

bool prepareOutput(const fs::path &dir, std::string &error)
{
    for (const char *sub : {"score", "nuslists"}) {
        const fs::path folder = dir / sub;
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec || !fs::is_directory(folder)) {
            error = "dtolvan7: cannot create output folder " + quoted(folder)
                  + (ec ? ": " + ec.message() : std::string(": not a folder"));
            return false;
        }
        const fs::path probe = folder / (".probe" + std::to_string(::getpid()));
        {
            std::ofstream out(probe, std::ios::binary | std::ios::trunc);
            if (!out) {
                error = "dtolvan7: cannot write in output folder " + quoted(folder);
                return false;
            }
        }
        fs::remove(probe, ec);
    }
    return true;
}

bool writeResults(const fs::path &dir, const Params &p, std::uint64_t seed,
                  const std::vector<double> &scores, const std::vector<Ranked> &ranked,
                  std::string &error)
{
    for (const Ranked &r : ranked) {
        if (!writeFile(dir / schemeFile(r.scheme), pointLines(r.points, p.td2), error))
            return false;
    }

    std::string all;
    all.reserve(scores.size() * 16);
    for (std::size_t i = 0; i < scores.size(); ++i)
        all += std::to_string(i + 1) + " " + formatScore(scores[i]) + "\n";
    if (!writeFile(dir / "score" / "scores.out", all, error))
        return false;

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
    if (!ranked.empty()) {
        top += "# best schedule, scheme " + std::to_string(ranked[0].scheme) + "\n";
        top += pointLines(ranked[0].points, p.td2);
    }
    return writeFile(dir / "score" / "nus_top.out", top, error);
}

} // namespace dtolvan7
