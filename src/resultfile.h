#ifndef RESULTFILE_H
#define RESULTFILE_H

#include <QByteArray>
#include <QString>

// Enough of what stands at a path to tell whether anyone has written it since.
struct FileStamp
{
    bool exists = false;
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;

    bool operator==(const FileStamp &other) const;
};

// The stamp of what `path` names, links followed; `exists` is false when
// nothing is there.
FileStamp fileStamp(const QString &path);

// The generator's result file, opened only when the path names a regular
// file: a pipe would block the window, a device would read without end.
class ResultFile
{
public:
    explicit ResultFile(const QString &path);
    ~ResultFile();
    ResultFile(const ResultFile &) = delete;
    ResultFile &operator=(const ResultFile &) = delete;

    bool isOpen() const { return m_fd >= 0; }
    // Of the file as it was opened.
    const FileStamp &stamp() const { return m_stamp; }

    // The bytes as text mode reads them, every carriage return dropped, up to
    // the first zero byte. Never past the size the file had when it was
    // opened, so a file that keeps growing still ends, and nothing after a
    // zero byte is read at all.
    QByteArray read();

private:
    int m_fd = -1;
    FileStamp m_stamp;
};

#endif
