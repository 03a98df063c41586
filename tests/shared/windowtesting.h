#ifndef WINDOWTESTING_H
#define WINDOWTESTING_H

// What the window suites share: the result windows the app leaves behind,
// and environment changes that the generator, as our child, inherits.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QRegularExpression>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTextEdit>

// The app never deletes its result windows: top-level browsers without parent.
inline QList<QTextBrowser *> resultWindows()
{
    QList<QTextBrowser *> windows;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *browser = qobject_cast<QTextBrowser *>(w))
            windows << browser;
    }
    return windows;
}

// Message boxes showing now: each waits in a loop nested in the one below.
inline int openMessageBoxes()
{
    int n = 0;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (qobject_cast<QMessageBox *>(w) && w->isVisible())
            ++n;
    }
    return n;
}

// How many characters a box's message has in all: a long one shows only its
// start and says how many there are.
inline qsizetype wholeMessageSize(const QMessageBox *box)
{
    static const QRegularExpression all(QStringLiteral("has all (\\d+) characters\\.\\]$"));
    const QRegularExpressionMatch m = all.match(box->text());
    return m.hasMatch() ? m.captured(1).toLongLong() : box->text().size();
}

// A long message's details fill up while its box is open; whether all of it is there.
inline bool detailsComplete(const QMessageBox *box)
{
    const auto *details = box->findChild<QTextEdit *>();
    return !details || details->document()->characterCount() - 1 >= wholeMessageSize(box);
}

// Deleting one window may take others with it, hence the guarded pointers.
inline void deleteTopLevelWindows()
{
    QList<QPointer<QWidget>> windows;
    for (QWidget *w : QApplication::topLevelWidgets())
        windows << w;
    for (const QPointer<QWidget> &w : windows)
        delete w.data();
}

// Sets an environment variable for its lifetime, then puts back what was there.
class ScopedEnv
{
public:
    ScopedEnv(const char *name, const QByteArray &value)
        : m_name(name), m_wasSet(qEnvironmentVariableIsSet(name)), m_saved(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~ScopedEnv()
    {
        if (m_wasSet)
            qputenv(m_name, m_saved);
        else
            qunsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *m_name;
    bool m_wasSet;
    QByteArray m_saved;
};

// A folder name that anything splitting a path at blanks, quotes or ';', or
// taking it as ASCII, would break; for QTemporaryDir.
inline QString awkwardTempTemplate()
{
    return QDir::tempPath() + QStringLiteral("/kestrove test 'q' \"qq\"; \u00e9\\-XXXXXX");
}

// A path as the scripted generator's commands take it whole: every byte but
// letters, digits and "/._-" as an \xHH escape.
inline QString scriptPath(const QString &path)
{
    QString escaped;
    for (const char c : QFile::encodeName(path)) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || QByteArrayLiteral("/._-").contains(c))
            escaped += QLatin1Char(c);
        else
            escaped += QString::asprintf("\\x%02x", uchar(c));
    }
    return escaped;
}

// PATH with the given folder first.
inline QByteArray searchPathWithFirst(const QString &folder)
{
    return QFile::encodeName(folder) + ':' + qgetenv("PATH");
}

#endif
