#include "folder.h"

#include "params.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace dtolvan7 {

namespace fs = std::filesystem;
using Folder = OutputFolder::Folder;

namespace {

std::string quoted(const fs::path &p)
{
    return "\"" + printable(p.string()) + "\"";
}

std::string reason(int error)
{
    return std::strerror(error);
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

TextFile::TextFile(const Folder &folder, const std::string &target)
    : folder(folder), target(target), buffer(1 << 20)
{
    fd = createTemporary(folder, temp);
    if (fd < 0)
        failure = errno;
}

TextFile::~TextFile()
{
    if (fd >= 0)
        ::close(fd);
    if (!committed && !temp.empty())
        ::unlinkat(folder.fd, temp.c_str(), 0);
}

void TextFile::text(const std::string &s)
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

bool TextFile::commit(std::string &error)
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

void TextFile::flush()
{
    writeOut(buffer.data(), used);
    used = 0;
}

void TextFile::writeOut(const char *p, std::size_t left)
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

bool openOutput(const fs::path &dir, OutputFolder &out, std::string &error)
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
    return true;
}

bool clearOutput(OutputFolder &out, std::string &error)
{
    // From here on the folder is this run's: whatever ends it, an earlier
    // result must not be taken for its own.
    return removeEach(out.score, {"nus_top.out", "scores.out"}, error)
        && clean(out.score, false, error) && clean(out.lists, true, error)
        && probe(out.score, error) && probe(out.lists, error);
}

bool prepareOutput(const fs::path &dir, OutputFolder &out, std::string &error)
{
    return openOutput(dir, out, error) && clearOutput(out, error);
}

} // namespace dtolvan7
