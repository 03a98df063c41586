#include "output.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace dtolvan7 {

namespace fs = std::filesystem;
using Folder = OutputFolder::Folder;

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

// 12 characters of [0-9a-z] nobody can guess, so nobody takes the name
// first on purpose; should it be taken anyway, the next try gets another.
std::string uniqueName()
{
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    unsigned char bytes[12];
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != ssize_t(sizeof bytes)) {
        // No entropy yet: names still differ by process, time and try.
        static std::uint64_t count = 0;
        std::uint64_t x = std::uint64_t(::getpid()) << 40 ^ std::uint64_t(std::time(nullptr)) ^ ++count;
        for (unsigned char &b : bytes) {
            x = (x ^ (x >> 31)) * 0x9e3779b97f4a7c15ULL + 0x632be59bd9b4e5ccULL;
            b = static_cast<unsigned char>(x >> 56);
        }
    }
    std::string name = ".dtolvan7-";
    for (unsigned char b : bytes)
        name += digits[b % 36];
    return name + ".tmp";
}

constexpr int nameTries = 100;

// A new file for writing in `folder`, created exclusively: unnamed where the
// folder allows, else under a fresh name, which `name` gets.
int createTemporary(const Folder &folder, std::string &name)
{
    name.clear();
    if (folder.unnamed)
        return ::openat(folder.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    for (int i = 0; i < nameTries; ++i) {
        name = uniqueName();
        const int fd = ::openat(folder.fd, name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    name.clear();
    errno = EEXIST;
    return -1;
}

// Gives an unnamed file a fresh name in its folder: linkat cannot replace a
// name, so the rename into place is a step of its own. 0 or an errno.
int nameTemporary(const Folder &folder, int fd, std::string &name)
{
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int i = 0; i < nameTries; ++i) {
        name = uniqueName();
        if (::linkat(AT_FDCWD, self.c_str(), folder.fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return 0;
        if (errno != EEXIST)
            break;
    }
    const int failure = errno;
    name.clear();
    return failure;
}

// How openat says that it has no O_TMPFILE, here or at all.
bool noUnnamedFiles(int error)
{
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOENT;
}

// One file written into a new temporary file in its folder: text goes
// straight into a buffer that is written out as it fills, and only a
// complete file is renamed into place. Anything short of commit() removes
// the temporary file.
class TextFile {
public:
    TextFile(const Folder &folder, const std::string &target)
        : folder(folder), target(target), buffer(1 << 20)
    {
        fd = createTemporary(folder, temp);
        if (fd < 0)
            failure = errno;
    }
    ~TextFile()
    {
        if (fd >= 0)
            ::close(fd);
        if (!committed && !temp.empty())
            ::unlinkat(folder.fd, temp.c_str(), 0);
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
        if (!failure && temp.empty())
            failure = nameTemporary(folder, fd, temp);
        if (fd >= 0 && ::close(fd) != 0 && !failure)
            failure = errno;
        fd = -1;
        if (!failure && ::renameat(folder.fd, temp.c_str(), folder.fd, target.c_str()) != 0)
            failure = errno;
        if (failure) {
            error = "dtolvan7: cannot write " + quoted(folder.path / target) + ": " + reason(failure);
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

    const Folder &folder;
    std::string target;
    std::string temp;   // empty while unnamed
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

// "nuslist_000042", in nuslists/.
std::string scheduleName(std::int64_t scheme)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "nuslist_%06lld", static_cast<long long>(scheme));
    return buf;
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

bool removeIfThere(const Folder &folder, const char *name, std::string &error)
{
    if (::unlinkat(folder.fd, name, 0) == 0 || errno == ENOENT)
        return true;
    error = "dtolvan7: cannot remove " + quoted(folder.path / name) + ": " + reason(errno);
    return false;
}

// Each of `names` goes, whichever fails; the first failure is told.
bool removeEach(const Folder &folder, std::initializer_list<const char *> names, std::string &error)
{
    bool ok = true;
    for (const char *name : names) {
        std::string why;
        if (!removeIfThere(folder, name, why) && ok) {
            ok = false;
            error = why;
        }
    }
    return ok;
}

// Removes from `folder` the temporary files a killed run left and, with
// `schedules`, the schedules an earlier run wrote. A temporary is ours only
// as a regular file; a schedule as anything but a folder. Names go, links
// are never followed.
bool clean(const Folder &folder, bool schedules, std::string &error)
{
    const int fd = ::openat(folder.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *entries = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!entries) {
        error = "dtolvan7: cannot read output folder " + quoted(folder.path) + ": " + reason(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    bool ok = true;
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(entries);
        if (!entry) {
            if (errno) {
                error = "dtolvan7: cannot read output folder " + quoted(folder.path) + ": " + reason(errno);
                ok = false;
            }
            break;
        }
        const char *name = entry->d_name;
        const bool temporary = temporaryName(name);
        if (!temporary && !(schedules && ourSchedule(name)))
            continue;
        struct stat st;
        if (::fstatat(folder.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0
            || (temporary ? !S_ISREG(st.st_mode) : S_ISDIR(st.st_mode)))
            continue;
        if (!removeIfThere(folder, name, error)) {
            ok = false;
            break;
        }
    }
    ::closedir(entries);
    return ok;
}

// A byte written finds a read-only or full file system before the work; and
// where unnamed files cannot be made or named, files are named from the start.
bool probe(Folder &folder, std::string &error)
{
    int failure = 0;
    for (;;) {
        std::string name;
        const int fd = createTemporary(folder, name);
        failure = fd < 0 ? errno : 0;
        if (fd < 0 && folder.unnamed && noUnnamedFiles(failure)) {
            folder.unnamed = false;
            continue;
        }
        if (fd >= 0) {
            if (::write(fd, "\n", 1) != 1)
                failure = errno;
            if (!failure && folder.unnamed && nameTemporary(folder, fd, name) != 0) {
                // No /proc, or linkat refused.
                ::close(fd);
                folder.unnamed = false;
                continue;
            }
            if (::close(fd) != 0 && !failure)
                failure = errno;
            if (!name.empty())
                ::unlinkat(folder.fd, name.c_str(), 0);
        }
        break;
    }
    if (failure)
        error = "dtolvan7: cannot write in output folder " + quoted(folder.path) + ": " + reason(failure);
    return !failure;
}

// Opened once: `dir` is the user's path and its links are followed; so are
// the subfolders' when the run starts, the user's own layout.
bool openFolder(Folder &folder, int at, const char *name, const fs::path &path, std::string &error)
{
    folder.path = path;
    folder.fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder.fd < 0)
        error = "dtolvan7: cannot create output folder " + quoted(path) + ": " + reason(errno);
    return folder.fd >= 0;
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
    return "nuslists/" + scheduleName(scheme);
}

std::string formatPoint(std::uint32_t index, int td2)
{
    char buf[longestLine];
    return std::string(buf, putPoint(buf, index, td2));
}

bool openStandardStreams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor, since those below are open.
        if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
            return false;
    }
    return true;
}

bool temporaryName(const std::string &name)
{
    const std::string prefix = ".dtolvan7-", suffix = ".tmp";
    if (name.size() != prefix.size() + 12 + suffix.size() || name.compare(0, prefix.size(), prefix) != 0
        || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    return std::all_of(name.begin() + std::ptrdiff_t(prefix.size()), name.end() - std::ptrdiff_t(suffix.size()),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

OutputFolder::~OutputFolder()
{
    for (Folder *f : {&lists, &score, &top}) {
        if (f->fd >= 0)
            ::close(f->fd);
    }
}

bool prepareOutput(const fs::path &dir, OutputFolder &out, std::string &error)
{
    std::error_code made;
    fs::create_directories(dir, made);
    if (!openFolder(out.top, AT_FDCWD, dir.c_str(), dir, error)) {
        if (made)
            error = "dtolvan7: cannot create output folder " + quoted(dir) + ": " + made.message();
        return false;
    }
    // Before anything is made or removed; the system lets go when the
    // process ends, however it ends.
    if (::flock(out.top.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            error = "dtolvan7: output folder " + quoted(dir) + " is in use by another run";
            return false;
        }
        // A file system without locks (NFS gives EBADF) runs unlocked.
        if (errno != ENOLCK && errno != EOPNOTSUPP && errno != EBADF && errno != EINVAL) {
            error = "dtolvan7: cannot lock output folder " + quoted(dir) + ": " + reason(errno);
            return false;
        }
    }
    const std::pair<Folder *, const char *> subfolders[] = {{&out.score, "score"}, {&out.lists, "nuslists"}};
    for (const auto &[folder, name] : subfolders) {
        if (::mkdirat(out.top.fd, name, 0777) != 0 && errno != EEXIST) {
            error = "dtolvan7: cannot create output folder " + quoted(dir / name) + ": " + reason(errno);
            return false;
        }
        if (!openFolder(*folder, out.top.fd, name, dir / name, error))
            return false;
    }
    // From here on the folder is this run's: whatever ends it, an earlier
    // result must not be taken for its own.
    return removeEach(out.score, {"nus_top.out", "scores.out"}, error)
        && clean(out.score, false, error) && clean(out.lists, true, error)
        && probe(out.score, error) && probe(out.lists, error);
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
        if (!file.commit(error))
            return false;
    }

    {
        TextFile file(out.score, "scores.out");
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
    TextFile file(out.score, "nus_top.out");
    file.text(top);
    count.add(std::count(top.begin(), top.end(), '\n'));
    if (!ranked.empty())
        pointLines(file, ranked[0].points, p.td2, count);
    return file.commit(error);
}

} // namespace dtolvan7
