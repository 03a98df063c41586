/*
 * Records stat data as FileStamps, so a caller can tell whether a file changed between two
 * moments, and reads the result file through a POSIX descriptor. ResultFile checks the path, opens
 * it, checks again through fstat, and keeps the stamp of what it opened; read() then takes at most
 * the size recorded in that stamp.
 */
#include "resultfile.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

FileStamp stampOf(const struct stat &st)
{
    FileStamp s;
    s.exists = true;
    s.device = quint64(st.st_dev);
    s.inode = quint64(st.st_ino);
    s.size = qint64(st.st_size);
    // Seconds and nanoseconds folded into one 64-bit count, so two writes within the same second
    // still give different stamps.
    s.modifiedNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.changedNs = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return s;
}

} // namespace

// Nothing there leaves every field at zero.
bool FileStamp::operator==(const FileStamp &other) const
{
    return exists == other.exists && device == other.device && inode == other.inode && size == other.size
        && modifiedNs == other.modifiedNs && changedNs == other.changedNs;
}

FileStamp fileStamp(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return FileStamp();
    return stampOf(st);
}

ResultFile::ResultFile(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat st;
    // Looked at before it is opened, so that no device is ever opened; and
    // again through the open file, which may no longer be what was looked at.
    if (::stat(name.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    // O_NONBLOCK keeps the open from waiting should the path have become a FIFO since the stat;
    // O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    m_fd = fd;
    m_stamp = stampOf(st);
}

ResultFile::~ResultFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QByteArray ResultFile::read()
{
    QByteArray bytes;
    if (m_fd < 0)
        return bytes;
    constexpr qint64 block = 64 * 1024;
    bytes.reserve(qsizetype(qMin<qint64>(m_stamp.size, block)));
    qint64 left = m_stamp.size;
    while (left > 0) {
        const qsizetype at = bytes.size();
        bytes.resize(at + qsizetype(qMin(block, left)));
        const ssize_t n = ::read(m_fd, bytes.data() + at, size_t(bytes.size() - at));
        // An interrupted read gives back the space it grew and tries again; end of file or another
        // error keeps what was read and stops.
        if (n < 0 && errno == EINTR) {
            bytes.resize(at);
            continue;
        }
        bytes.resize(at + qMax<qsizetype>(n, 0));
        if (n <= 0)
            break;
        left -= n;
        // Only the bytes just read are searched, since earlier blocks were already checked.
        if (const void *zero = std::memchr(bytes.constData() + at, 0, size_t(n))) {
            bytes.truncate(static_cast<const char *>(zero) - bytes.constData());
            break;
        }
    }
    bytes.removeIf([](char c) { return c == '\r'; });
    return bytes;
}
