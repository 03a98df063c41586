/*
 * Tests the helpers behind a run. progressValue turns a stdout chunk into a number, and
 * generatorText turns stderr bytes into text. errorBoxText and linesEnd decide how much of a long
 * message a box shows, while resultFilePath, ResultFile and fileStamp find, read and identify the
 * result file. Each helper is driven by a table of inputs and expected outputs; ResultFile is
 * checked on real files in a temporary directory, including a sparse gibibyte file and one that
 * grows after it was opened, and fileStamp both on changed files and field by field on built
 * stamps.
 */
#include "errorboxtext.h"
#include "generatorargs.h"
#include "generatortext.h"
#include "progressparse.h"
#include "resultfile.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

class tst_helpers : public QObject
{
    Q_OBJECT

private slots:
    void progressValue_data();
    void progressValue();
    void generatorText_data();
    void generatorText();
    void resultFilePath_data();
    void resultFilePath();
    void errorBoxText_data();
    void errorBoxText();
    void linesEnd_data();
    void linesEnd();
    void resultFileRead_data();
    void resultFileRead();
    void resultFileBounded();
    void fileStamp_data();
    void fileStamp();
    void fileStampFields_data();
    void fileStampFields();
};

// The whole chunk must be one int: white space is allowed only before it, and anything after it,
// as well as a value that does not fit in an int, gives 0.
void tst_helpers::progressValue_data()
{
    QTest::addColumn<QByteArray>("chunk");
    QTest::addColumn<int>("value");

    QTest::newRow("plain") << QByteArray("42") << 42;
    // A trailing newline gives 0 while a trailing zero byte (below) does not: the chunk ends at
    // its first zero byte, and any other byte after the digits rejects it.
    QTest::newRow("trailing newline") << QByteArray("42\n") << 0;
    QTest::newRow("trailing blank") << QByteArray("42 ") << 0;
    QTest::newRow("trailing CRLF") << QByteArray("42\r\n") << 0;
    QTest::newRow("leading newline") << QByteArray("\n42") << 42;
    QTest::newRow("leading white space of every kind")
        << QByteArray(" \t\n\v\f\r42") << 42;
    QTest::newRow("blanks and plus") << QByteArray("  +42") << 42;
    QTest::newRow("leading zeros") << QByteArray("0042") << 42;
    QTest::newRow("minus zero") << QByteArray("-0") << 0;
    QTest::newRow("decimal point") << QByteArray("4.2") << 0;
    QTest::newRow("percent") << QByteArray("42%") << 0;
    QTest::newRow("letters") << QByteArray("abc") << 0;
    QTest::newRow("blanks only") << QByteArray("   ") << 0;
    QTest::newRow("plus only") << QByteArray("+") << 0;
    QTest::newRow("minus only") << QByteArray("-") << 0;
    QTest::newRow("two signs") << QByteArray("+-42") << 0;
    QTest::newRow("empty") << QByteArray("") << 0;
    QTest::newRow("null") << QByteArray() << 0;
    // Values outside 0 to 100, such as 101 and -1, come back unchanged.
    QTest::newRow("above 100") << QByteArray("101") << 101;
    QTest::newRow("negative") << QByteArray("-1") << -1;
    QTest::newRow("INT_MAX") << QByteArray("2147483647") << INT_MAX;
    // One past INT_MAX or INT_MIN gives 0, not a clamped or wrapped value.
    QTest::newRow("INT_MAX + 1") << QByteArray("2147483648") << 0;
    QTest::newRow("INT_MIN") << QByteArray("-2147483648") << INT_MIN;
    QTest::newRow("INT_MIN - 1") << QByteArray("-2147483649") << 0;
    QTest::newRow("25 digits") << QByteArray("1234567890123456789012345") << 0;
    // 2^64 + 42 would wrap to 42 in a 64-bit accumulator that does not stop early.
    QTest::newRow("wraps 64 bits") << QByteArray("18446744073709551658") << 0;
    QTest::newRow("zero byte ends it") << QByteArray("42\0x", 4) << 42;
    QTest::newRow("leading zero byte") << QByteArray("\0" "42", 3) << 0;
    QTest::newRow("510") << QByteArray("510") << 510;
    QTest::newRow("two numbers") << QByteArray("1 2") << 0;
    QTest::newRow("blank after sign") << QByteArray("+ 42") << 0;
    // A byte above 0x7F after a digit rejects the chunk like any other trailing byte.
    QTest::newRow("high byte") << QByteArray("4\xb2") << 0;
}

void tst_helpers::progressValue()
{
    QFETCH(QByteArray, chunk);
    QFETCH(int, value);
    QCOMPARE(::progressValue(chunk), value);
}

void tst_helpers::generatorText_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");

    // Bytes are read as Latin-1, one character per byte, so the two UTF-8 bytes of e acute become
    // two characters.
    QTest::newRow("UTF-8 e acute is two Latin-1 characters")
        << QByteArray("\xc3\xa9") << QString(QChar(0xC3)) + QChar(0xA9);
    QTest::newRow("Latin-1 e acute") << QByteArray("\xe9") << QString(QChar(0xE9));
    QTest::newRow("byte 0xFF") << QByteArray("a\xff") << QString("a") + QChar(0xFF);
    // Everything from the first zero byte on is dropped, so a zero first byte leaves no text.
    QTest::newRow("zero byte cuts") << QByteArray("ab\0cd", 5) << QStringLiteral("ab");
    QTest::newRow("leading zero byte") << QByteArray("\0abc", 4) << QString();
    QTest::newRow("final line feed stays") << QByteArray("line\n") << QStringLiteral("line\n");
    QTest::newRow("CR stays") << QByteArray("a\r\nb") << QStringLiteral("a\r\nb");
    QTest::newRow("empty") << QByteArray() << QString();
}

void tst_helpers::generatorText()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(::generatorText(bytes), text);
}

void tst_helpers::resultFilePath_data()
{
    QTest::addColumn<QString>("outputDir");
    QTest::addColumn<QString>("path");

    // A null dir gives the bare relative path, which resolves against the working directory; any
    // other dir, even blanks or one ending in a slash, is joined with one slash and not cleaned,
    // so /tmp/x/ gives /tmp/x//score/nus_top.out.
    QTest::newRow("empty is the working directory") << QString() << QStringLiteral("score/nus_top.out");
    QTest::newRow("absolute") << QStringLiteral("/tmp/x") << QStringLiteral("/tmp/x/score/nus_top.out");
    QTest::newRow("trailing slash kept")
        << QStringLiteral("/tmp/x/") << QStringLiteral("/tmp/x//score/nus_top.out");
    QTest::newRow("relative") << QStringLiteral("rel") << QStringLiteral("rel/score/nus_top.out");
    QTest::newRow("blanks kept") << QStringLiteral("  ") << QStringLiteral("  /score/nus_top.out");
}

void tst_helpers::resultFilePath()
{
    QFETCH(QString, outputDir);
    QFETCH(QString, path);
    QCOMPARE(::resultFilePath(outputDir), path);
}

// Builds count copies of line, each ended by a newline: lines(3, "ab") gives "ab\nab\nab\n".
static QString lines(int count, const QString &line)
{
    QString s;
    for (int i = 0; i < count; ++i)
        s += line + QLatin1Char('\n');
    return s;
}

void tst_helpers::errorBoxText_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("kept");      // shown before the blank line; null: the whole message
    QTest::addColumn<QString>("more");      // the end of the line that says what is left

    // The rows show the limits of at most 20 lines and 2000 characters: 20 lines or 2000
    // characters pass whole, and one more of either cuts.
    const QString longLine(2000, QLatin1Char('x'));
    QTest::newRow("empty") << QString() << QString() << QString();
    QTest::newRow("one line") << "no such file\n" << QString() << QString();
    QTest::newRow("20 lines") << lines(20, "m") << QString() << QString();
    // 20 lines of "m\n" make 40 characters, plus "tail" 44; the cut keeps the 20 lines and reports
    // 4 characters in 1 line.
    QTest::newRow("20 lines and a part")
        << lines(20, "m") + "tail" << lines(20, "m") << "4 more characters in 1 more line; Show Details... has all 44 characters.]";
    QTest::newRow("21 lines") << lines(21, "m") << lines(20, "m") << "2 more characters in 1 more line; Show Details... has all 42 characters.]";
    QTest::newRow("2000 characters") << longLine << QString() << QString();
    // A single line over 2000 characters is cut inside the line, and the kept part gets its own
    // newline before the blank line.
    QTest::newRow("2001 characters")
        << longLine + "y" << longLine + "\n" << "1 more characters in 1 more line; Show Details... has all 2001 characters.]";
    // Three lines of 901 characters make 2703; two make 1802, which fits, but the third would pass
    // 2000, so the cut falls after the second line and 901 characters remain.
    QTest::newRow("cut back to a whole line")
        << lines(3, QString(900, 'a')) << lines(2, QString(900, 'a')) << "901 more characters in 1 more line; Show Details... has all 2703 characters.]";
    // "first\n" is 6 characters, the long line and its newline 2001 and "last\n" 5, so 2012 in
    // all; as the long line is not the first, the cut falls before it and 2006 remain in 2 lines.
    QTest::newRow("long line in the middle")
        << "first\n" + longLine + "\nlast\n" << "first\n" << "2006 more characters in 2 more lines; Show Details... has all 2012 characters.]";
}

void tst_helpers::errorBoxText()
{
    QFETCH(QString, message);
    QFETCH(QString, kept);
    QFETCH(QString, more);

    const ErrorBoxText shown = ::errorBoxText(message);
    // A null kept means the message fits: it is shown as it is and details stays null.
    if (kept.isNull()) {
        QCOMPARE(shown.text, message);
        QVERIFY(shown.details.isNull());
        return;
    }
    QCOMPARE(shown.details, message);
    // A cut message keeps the whole original in details; the shown text is the kept part, then a
    // blank line, then a line opening with "[... ".
    QVERIFY2(shown.text.startsWith(kept + "\n[... "), qPrintable(shown.text.left(80)));
    QVERIFY2(shown.text.contains(more), qPrintable(shown.text.mid(kept.size())));
}

void tst_helpers::linesEnd_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("maxLines");
    QTest::addColumn<int>("maxChars");
    QTest::addColumn<int>("end");

    // linesEnd returns the index where the part starting at from ends, taking at most maxLines
    // lines and maxChars characters; a line that would pass maxChars is left out, unless it is the
    // first, which is then cut at maxChars.
    QTest::newRow("all of it") << "ab\ncd" << 0 << 5 << 100 << 5;
    QTest::newRow("line bound") << "ab\ncd\nef\n" << 0 << 2 << 100 << 6;
    // Seven characters would reach into "ef", so the end falls back to 6, just after "cd\n".
    QTest::newRow("cut back to a whole line") << "ab\ncd\nef\n" << 0 << 5 << 7 << 6;
    QTest::newRow("first line too long") << "abcdef\ngh" << 0 << 5 << 4 << 4;
    QTest::newRow("from inside") << "ab\ncd\nef\n" << 3 << 1 << 100 << 6;
    // From 3, one line of "cdef\n" would need 5 characters; as the first line it is cut at 3 + 2 =
    // 5.
    QTest::newRow("from inside, too long") << "ab\ncdef\n" << 3 << 1 << 2 << 5;
    QTest::newRow("at the end") << "ab" << 2 << 1 << 1 << 2;
}

void tst_helpers::linesEnd()
{
    QFETCH(QString, text);
    QFETCH(int, from);
    QFETCH(int, maxLines);
    QFETCH(int, maxChars);
    QFETCH(int, end);
    QCOMPARE(::linesEnd(text, from, maxLines, maxChars), qsizetype(end));
}

static bool writeBytes(const QString &path, const QByteArray &bytes, QIODevice::OpenMode mode)
{
    QFile f(path);
    // True only when the file opens and every byte is written.
    return f.open(mode) && f.write(bytes) == bytes.size();
}

void tst_helpers::resultFileRead_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("read");

    const QByteArray block(64 * 1024, 'a');
    QTest::newRow("empty") << QByteArray() << QByteArray();
    // CR LF becomes LF and a lone CR is dropped, so "b\rc" reads as "bc".
    QTest::newRow("CR LF and a lone CR") << QByteArray("a\r\nb\rc") << QByteArray("a\nbc");
    // The read ends at the first zero byte, and the CR before it is dropped as well.
    QTest::newRow("zero byte cuts") << QByteArray("kept\r\0lost\r", 11) << QByteArray("kept");
    QTest::newRow("leading zero byte") << QByteArray("\0after", 6) << QByteArray();
    // The 64 KiB block makes the content span several 64 KiB stretches; a zero byte past the first
    // one still ends the read.
    QTest::newRow("over several blocks") << block + block + "end" << block + block + "end";
    QTest::newRow("zero byte in a later block")
        << block + "b" + QByteArray(1, '\0') + block << block + "b";
}

void tst_helpers::resultFileRead()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, read);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("result"));
    QVERIFY(writeBytes(path, content, QIODevice::WriteOnly));
    ResultFile file(path);
    QVERIFY(file.isOpen());
    QCOMPARE(file.read(), read);
}

// Bytes this process has read so far, of any file.
static qint64 bytesRead()
{
    // On Linux, rchar counts the bytes this process has passed through read calls on any file; -1
    // means the count is not available.
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n')) {
        // mid(7) skips "rchar: ", which is 7 characters long.
        if (line.startsWith("rchar: "))
            return line.mid(7).toLongLong();
    }
    return -1;
}

void tst_helpers::resultFileBounded()
{
    QTemporaryDir dir;

    // A gibibyte of holes reads as zero bytes: nothing past the first one is read.
    const QString holes = dir.filePath(QStringLiteral("holes"));
    QVERIFY(writeBytes(holes, QByteArray(), QIODevice::WriteOnly));
    // Growing an empty file to 1 << 30 bytes leaves a hole that reads as zero bytes.
    QCOMPARE(::truncate(QFile::encodeName(holes).constData(), off_t(1) << 30), 0);
    const qint64 before = bytesRead();
    if (before < 0)
        QSKIP("no read accounting in /proc/self/io");
    {
        ResultFile file(holes);
        QVERIFY(file.isOpen());
        QCOMPARE(file.read(), QByteArray());
    }
    const qint64 read = bytesRead() - before;
    // Less than 1 MiB read shows that ResultFile stopped near the first zero byte instead of going
    // through the gibibyte.
    QVERIFY2(read < 1024 * 1024, qPrintable(QString::number(read)));

    // What is added after the open is not read: a file that keeps growing still ends.
    const QString growing = dir.filePath(QStringLiteral("growing"));
    QVERIFY(writeBytes(growing, "first\n", QIODevice::WriteOnly));
    ResultFile file(growing);
    QVERIFY(file.isOpen());
    // Appended after the open, so only what stood at the open may be read.
    QVERIFY(writeBytes(growing, "second\n", QIODevice::Append));
    QCOMPARE(file.read(), QByteArray("first\n"));
}

void tst_helpers::fileStamp_data()
{
    QTest::addColumn<QString>("before");    // how the file stands when first stamped
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("same");

    QTest::newRow("left alone") << "file" << "" << true;
    QTest::newRow("nothing, then nothing") << "" << "" << true;
    QTest::newRow("made") << "" << "write" << false;
    QTest::newRow("removed") << "file" << "remove" << false;
    QTest::newRow("appended to") << "file" << "append" << false;
    // Renaming a fresh file over the result keeps its bytes and size but gives a new inode, which
    // must count as a change.
    QTest::newRow("replaced by the same bytes") << "file" << "replace" << false;
    QTest::newRow("same size, other time") << "file" << "touch" << false;
}

void tst_helpers::fileStamp()
{
    QFETCH(QString, before);
    QFETCH(QString, change);
    QFETCH(bool, same);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("result"));
    const QByteArray bytes("1 42 0.161707\n");
    if (before == QLatin1String("file"))
        QVERIFY(writeBytes(path, bytes, QIODevice::WriteOnly));
    const FileStamp first = ::fileStamp(path);
    // A stamp of a missing file has exists false, and two such stamps compare equal, as the
    // nothing-then-nothing row expects.
    QCOMPARE(first.exists, !before.isEmpty());

    if (change == QLatin1String("write")) {
        QVERIFY(writeBytes(path, bytes, QIODevice::WriteOnly));
    } else if (change == QLatin1String("remove")) {
        QVERIFY(QFile::remove(path));
    } else if (change == QLatin1String("append")) {
        QVERIFY(writeBytes(path, "2", QIODevice::Append));
    } else if (change == QLatin1String("replace")) {
        const QString fresh = dir.filePath(QStringLiteral("fresh"));
        QVERIFY(writeBytes(fresh, bytes, QIODevice::WriteOnly));
        QCOMPARE(::rename(QFile::encodeName(fresh).constData(), QFile::encodeName(path).constData()), 0);
    } else if (change == QLatin1String("touch")) {
        // Leaves the access time alone (UTIME_OMIT) and sets the modification time to 1000000000
        // seconds, so size and inode stay as they were.
        const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    }

    QCOMPARE(::fileStamp(path) == first, same);
    // The open result file is stamped the same way.
    ResultFile file(path);
    // Skipped when the file cannot be opened, as after remove.
    if (file.isOpen())
        QCOMPARE(file.stamp() == first, same);
}

// Each field alone tells a rewrite: with a coarse clock an append shows only
// in the size, and a writer that puts the modification time back only in the
// change time.
void tst_helpers::fileStampFields_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<bool>("same");

    QTest::newRow("none") << "" << true;
    QTest::newRow("exists") << "exists" << false;
    QTest::newRow("device") << "device" << false;
    QTest::newRow("inode") << "inode" << false;
    QTest::newRow("size") << "size" << false;
    QTest::newRow("modification time") << "modifiedNs" << false;
    QTest::newRow("change time") << "changedNs" << false;
}

void tst_helpers::fileStampFields()
{
    QFETCH(QString, field);
    QFETCH(bool, same);

    // A filled-in stamp; each row moves one field by one step.
    FileStamp first;
    first.exists = true;
    first.device = 2049;
    first.inode = 1234567;
    first.size = 4096;
    first.modifiedNs = 1700000000123456789;
    first.changedNs = 1700000000987654321;

    FileStamp other = first;
    if (field == QLatin1String("exists"))
        other.exists = false;
    else if (field == QLatin1String("device"))
        ++other.device;
    else if (field == QLatin1String("inode"))
        ++other.inode;
    else if (field == QLatin1String("size"))
        ++other.size;
    else if (field == QLatin1String("modifiedNs"))
        ++other.modifiedNs;
    else if (field == QLatin1String("changedNs"))
        ++other.changedNs;

    QCOMPARE(other == first, same);
    // Checked both ways round, so the comparison must give the same answer from either side.
    QCOMPARE(first == other, same);
}

// Runs the tests without any QApplication.
QTEST_APPLESS_MAIN(tst_helpers)
#include "tst_helpers.moc"
