// dtolvan7 run as Kestrove runs it: arguments in, progress on stdout,
// files out.
#include "scorer.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <cmath>

namespace {

const QStringList defaults = QString("0.6 256 1 50 1 0 0 81 1 60 1 0 100 0").split(' ');

struct Run {
    int exitCode = -1;
    QProcess::ExitStatus status = QProcess::CrashExit;
    QByteArray out;
    QByteArray err;
    QList<QByteArray> chunks;   // stdout as it was read
    QList<qint64> arrivals;     // ms since the start, one per chunk
};

Run run(const QStringList &args, const QString &cwd, const QMap<QString, QString> &env = {})
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("DTOLVAN7_THREADS");
    for (auto it = env.begin(); it != env.end(); ++it)
        environment.insert(it.key(), it.value());
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(cwd);
    Run r;
    QElapsedTimer clock;
    clock.start();
    QObject::connect(&process, &QProcess::readyReadStandardOutput, [&] {
        const QByteArray chunk = process.readAllStandardOutput();
        if (!chunk.isEmpty()) {
            r.chunks << chunk;
            r.arrivals << clock.elapsed();
        }
    });
    process.start(DTOLVAN7_PATH, args);
    if (!process.waitForFinished(60000))
        process.kill();
    const QByteArray rest = process.readAllStandardOutput();
    if (!rest.isEmpty())
        r.chunks << rest;
    r.out = r.chunks.join();
    r.err = process.readAllStandardError();
    r.exitCode = process.exitCode();
    r.status = process.exitStatus();
    return r;
}

QStringList with(QStringList args, int index, const QString &value)
{
    args[index - 1] = value;
    return args;
}

QByteArray contents(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QStringList filesUnder(const QString &dir)
{
    QStringList names;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        names << QDir(dir).relativeFilePath(it.next());
    names.sort();
    return names;
}

// Whether `text` can be read as bare integers 0..100, rising, starting at 0
// and ending at 100, however the writes were joined.
bool risingPercentages(const QByteArray &text)
{
    // reach[i][v]: text[0..i) splits into such numbers, the last being v.
    const int n = int(text.size());
    std::vector<std::vector<char>> reach(std::size_t(n + 1), std::vector<char>(101, 0));
    if (!text.startsWith('0'))
        return false;
    reach[1][0] = 1;
    for (int i = 1; i < n; ++i) {
        for (int last = 0; last <= 100; ++last) {
            if (!reach[std::size_t(i)][std::size_t(last)])
                continue;
            int v = 0;
            for (int j = i; j < n && j < i + 3; ++j) {
                if (!std::isdigit(static_cast<unsigned char>(text[j])) || (j == i && text[j] == '0'))
                    break;
                v = v * 10 + (text[j] - '0');
                if (v > 100)
                    break;
                if (v > last)
                    reach[std::size_t(j + 1)][std::size_t(v)] = 1;
            }
        }
    }
    return reach[std::size_t(n)][100];
}

} // namespace

class tst_Dtolvan7 : public QObject
{
    Q_OBJECT

private slots:
    void badArguments_data();
    void badArguments();
    void badThreadCount_data();
    void badThreadCount();
    void decimalCommaLocale();

    void sameSeedSameFiles();
    void drawnSeedReproduces();
    void outputFiles_data();
    void outputFiles();
    void workingDirectoryByDefault();
    void unwritableDirectory();

    void progressConcatenation();
    void progressChunks();
    void percentageParser();
};

void tst_Dtolvan7::badArguments_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("named");     // the argument the message must name
    QTest::addColumn<QString>("locale"); // LC_ALL, if set

    const QStringList d = defaults;
    QTest::newRow("f not a number") << with(d, 1, "abc") << 1 << QString();
    QTest::newRow("f 0") << with(d, 1, "0") << 1 << QString();
    QTest::newRow("f above 1") << with(d, 1, "1.01") << 1 << QString();
    QTest::newRow("f decimal comma") << with(d, 1, "0,6") << 1 << QString("de_DE.UTF-8");
    QTest::newRow("TD1 0") << with(d, 2, "0") << 2 << QString();
    QTest::newRow("TD1 not whole") << with(d, 2, "2.5") << 2 << QString();
    QTest::newRow("TD2 0") << with(d, 3, "0") << 3 << QString();
    QTest::newRow("rate 1 negative") << with(d, 4, "-1") << 4 << QString();
    QTest::newRow("rate 2 not a number") << with(d, 5, "fast") << 5 << QString();
    QTest::newRow("flag 1 is 2") << with(d, 6, "2") << 6 << QString();
    QTest::newRow("flag 2 is -1") << with(d, 7, "-1") << 7 << QString();
    QTest::newRow("MHz 1 0") << with(d, 8, "0") << 8 << QString();
    QTest::newRow("MHz 2 0") << with(d, 9, "0") << 9 << QString();
    QTest::newRow("SW 1 0") << with(d, 10, "0") << 10 << QString();
    QTest::newRow("SW 2 negative") << with(d, 11, "-60") << 11 << QString();
    QTest::newRow("seed negative") << with(d, 12, "-5") << 12 << QString();
    QTest::newRow("schemes 0") << with(d, 13, "0") << 13 << QString();
    QTest::newRow("reserved 1") << with(d, 14, "1") << 14 << QString();
    QTest::newRow("13 arguments") << d.mid(0, 13) << 14 << QString();
    QTest::newRow("no arguments") << QStringList() << 1 << QString();
    QTest::newRow("16 arguments") << (QStringList(d) << "out" << "extra") << 16 << QString();
}

void tst_Dtolvan7::badArguments()
{
    QFETCH(QStringList, args);
    QFETCH(int, named);
    QFETCH(QString, locale);
    QTemporaryDir cwd;
    QVERIFY(cwd.isValid());
    QMap<QString, QString> env;
    if (!locale.isEmpty())
        env.insert("LC_ALL", locale);

    const Run r = run(args, cwd.path(), env);
    QCOMPARE(r.status, QProcess::NormalExit);
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.endsWith('\n') && r.err.count('\n') == 1, r.err.constData());
    QVERIFY2(r.err.startsWith("dtolvan7: argument " + QByteArray::number(named) + ' '), r.err.constData());
    if (args.size() != 14 && args.size() != 15)
        QVERIFY2(r.err.contains("usage: dtolvan7"), r.err.constData());
    QVERIFY(r.out.isEmpty());
    QCOMPARE(filesUnder(cwd.path()), QStringList());
    QVERIFY(QDir(cwd.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).isEmpty());
}

void tst_Dtolvan7::badThreadCount_data()
{
    QTest::addColumn<QString>("value");
    QTest::newRow("0") << "0";
    QTest::newRow("word") << "many";
    QTest::newRow("negative") << "-3";
}

void tst_Dtolvan7::badThreadCount()
{
    QFETCH(QString, value);
    QTemporaryDir cwd;
    const Run r = run(defaults, cwd.path(), {{"DTOLVAN7_THREADS", value}});
    QCOMPARE(r.exitCode, 2);
    QCOMPARE(r.err.count('\n'), 1);
    QVERIFY2(r.err.contains("DTOLVAN7_THREADS"), r.err.constData());
    QVERIFY(r.out.isEmpty());
    QCOMPARE(filesUnder(cwd.path()), QStringList());
}

void tst_Dtolvan7::decimalCommaLocale()
{
    // Whether or not the locale is installed, "0.6" must still read as 0.6.
    QTemporaryDir dir;
    for (const char *locale : {"de_DE.UTF-8", "de_DE", "fr_FR.UTF-8"}) {
        const QString out = dir.filePath(locale);
        const Run r = run(with(with(defaults, 13, "5"), 12, "3") << out, dir.path(),
                          {{"LC_ALL", locale}, {"LC_NUMERIC", locale}, {"LANG", locale}});
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(r.err.isEmpty(), r.err.constData());
        const QByteArray top = contents(out + "/score/nus_top.out");
        QVERIFY(top.contains("\n# fraction 0.6\n"));
        QVERIFY(top.contains("\n# points 154\n"));
    }
}

void tst_Dtolvan7::sameSeedSameFiles()
{
    QTemporaryDir dir;
    const QStringList args = with(with(defaults, 13, "300"), 12, "4242");
    QStringList listings;
    QList<QMap<QString, QByteArray>> results;
    for (const QString threads : {"1", "3", "3"}) {
        const QString out = dir.filePath("run" + QString::number(results.size()));
        const Run r = run(QStringList(args) << out, dir.path(), {{"DTOLVAN7_THREADS", threads}});
        QCOMPARE(r.exitCode, 0);
        QMap<QString, QByteArray> files;
        for (const QString &name : filesUnder(out))
            files.insert(name, contents(out + '/' + name));
        QCOMPARE(files.size(), 12);   // 10 schedules, scores.out, nus_top.out
        results << files;
    }
    QCOMPARE(results[1], results[0]);
    QCOMPARE(results[2], results[0]);

    const QString other = dir.filePath("other");
    QCOMPARE(run(with(args, 12, "4243") << other, dir.path()).exitCode, 0);
    QVERIFY(contents(other + "/score/scores.out") != results[0]["score/scores.out"]);
}

void tst_Dtolvan7::drawnSeedReproduces()
{
    QTemporaryDir dir;
    const QStringList args = with(defaults, 13, "50");   // seed 0
    const Run first = run(QStringList(args) << dir.filePath("a"), dir.path());
    QCOMPARE(first.exitCode, 0);
    QVERIFY(first.err.isEmpty());
    const QByteArray top = contents(dir.filePath("a/score/nus_top.out"));
    const QRegularExpressionMatch m = QRegularExpression("\n# seed (\\d+)\n").match(QString::fromLatin1(top));
    QVERIFY(m.hasMatch());
    const qint64 seed = m.captured(1).toLongLong();
    QVERIFY(seed >= 1 && seed <= 999999999);

    QCOMPARE(run(with(args, 12, m.captured(1)) << dir.filePath("b"), dir.path()).exitCode, 0);
    QCOMPARE(contents(dir.filePath("b/score/nus_top.out")), top);
    QCOMPARE(contents(dir.filePath("b/score/scores.out")), contents(dir.filePath("a/score/scores.out")));
}

void tst_Dtolvan7::outputFiles_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("points");
    QTest::addColumn<int>("schemes");
    QTest::addColumn<int>("td1");
    QTest::addColumn<int>("td2");
    QTest::newRow("1D, 25 schemes")
        << QString("0.25 256 1 50 1 0 0 81 1 60 1 12345 25 0").split(' ') << 64 << 25 << 256 << 1;
    QTest::newRow("2D, 4 schemes")
        << QString("0.3 20 16 30 20 0 1 81 81 60 40 7 4 0").split(' ') << 96 << 4 << 20 << 16;
}

void tst_Dtolvan7::outputFiles()
{
    QFETCH(QStringList, args);
    QFETCH(int, points);
    QFETCH(int, schemes);
    QFETCH(int, td1);
    QFETCH(int, td2);
    QTemporaryDir dir;
    const QString out = dir.filePath("deep/er/out");   // folders made as needed
    const Run r = run(QStringList(args) << out, dir.path());
    QCOMPARE(r.exitCode, 0);
    QVERIFY(r.err.isEmpty());

    const int ranked = std::min(schemes, 10);
    QStringList expectedFiles{"score/nus_top.out", "score/scores.out"};

    // scores.out: every scheme in order.
    const QList<QByteArray> scoreLines = contents(out + "/score/scores.out").split('\n');
    QCOMPARE(scoreLines.size(), schemes + 1);
    QVERIFY(scoreLines.last().isEmpty());
    QMap<int, QByteArray> scoreOf;
    for (int s = 1; s <= schemes; ++s) {
        const QList<QByteArray> fields = scoreLines[s - 1].split(' ');
        QCOMPARE(fields.size(), 2);
        QCOMPARE(fields[0].toInt(), s);
        QVERIFY(QRegularExpression("^\\d+\\.\\d{6}$").match(QString::fromLatin1(fields[1])).hasMatch());
        scoreOf[s] = fields[1];
    }

    const QByteArray top = contents(out + "/score/nus_top.out");
    for (char c : top)
        QVERIFY(c == '\n' || (c >= 0x20 && c < 0x7f));
    const QList<QByteArray> lines = top.split('\n');
    QVERIFY(lines.last().isEmpty());
    int i = 0;
    QStringList header;
    while (i < lines.size() && lines[i].startsWith('#'))
        header << QString::fromLatin1(lines[i++]);
    QVERIFY(header.contains(QString("# points %1").arg(points)));
    QVERIFY(header.contains("# seed " + args[11]));
    QVERIFY(header.contains(QString("# grid %1 %2").arg(td1).arg(td2)));
    QVERIFY(header.contains("# fraction " + args[0]));

    const QRegularExpression rankLine("^(\\d+) (\\d+) (\\d+\\.\\d{6}) (nuslists/nuslist_(\\d{6}))$");
    QByteArray previousScore;
    int previousScheme = 0;
    QByteArray bestFile;
    for (int rank = 1; rank <= ranked; ++rank, ++i) {
        const QRegularExpressionMatch m = rankLine.match(QString::fromLatin1(lines[i]));
        QVERIFY2(m.hasMatch(), lines[i].constData());
        QCOMPARE(m.captured(1).toInt(), rank);
        const int scheme = m.captured(2).toInt();
        QCOMPARE(m.captured(5).toInt(), scheme);
        const QByteArray score = m.captured(3).toLatin1();
        QCOMPARE(score, scoreOf[scheme]);
        if (rank > 1)
            QVERIFY(score.toDouble() > previousScore.toDouble()
                    || (score == previousScore && scheme > previousScheme));
        previousScore = score;
        previousScheme = scheme;
        expectedFiles << m.captured(4);

        // The schedule: n distinct points in ascending order, 0 among them,
        // and its score is the one reported.
        const QByteArray list = contents(out + '/' + m.captured(4));
        if (rank == 1)
            bestFile = list;
        QList<QByteArray> entries = list.split('\n');
        QVERIFY(entries.takeLast().isEmpty());
        QCOMPARE(entries.size(), points);
        std::vector<std::uint32_t> indices;
        for (const QByteArray &e : entries) {
            const QList<QByteArray> k = e.split(' ');
            QCOMPARE(k.size(), td2 == 1 ? 1 : 2);
            const int k1 = k[0].toInt();
            const int k2 = td2 == 1 ? 0 : k[1].toInt();
            QVERIFY(k1 >= 0 && k1 < td1 && k2 >= 0 && k2 < td2);
            indices.push_back(std::uint32_t(k1 * td2 + k2));
        }
        QCOMPARE(indices.front(), 0u);
        QVERIFY(std::adjacent_find(indices.begin(), indices.end(),
                                   [](auto a, auto b) { return a >= b; }) == indices.end());
        const dtolvan7::Scorer scorer(td1, td2);
        dtolvan7::Scorer::Workspace ws(scorer);
        const double again = scorer.score(ws, indices.data(), indices.size());
        QVERIFY2(std::fabs(again - score.toDouble()) <= 5e-7, qPrintable(QString::number(again)));
    }
    QVERIFY(lines[i].startsWith('#'));
    ++i;
    QCOMPARE(lines.mid(i).join('\n'), bestFile);

    expectedFiles.sort();
    QCOMPARE(filesUnder(out), expectedFiles);
}

void tst_Dtolvan7::workingDirectoryByDefault()
{
    QTemporaryDir cwd;
    const Run r = run(with(with(defaults, 13, "3"), 12, "9"), cwd.path());
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(filesUnder(cwd.path()).size(), 5);
    QVERIFY(QFile::exists(cwd.filePath("score/nus_top.out")));
}

void tst_Dtolvan7::unwritableDirectory()
{
    // Runs as root ignore mode bits, so use a folder whose parent is a file.
    QTemporaryDir dir;
    const QString plain = dir.filePath("plain");
    {
        QFile f(plain);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    for (const QString &out : {plain + "/out", plain}) {
        const Run r = run(QStringList(defaults) << out, dir.path());
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(r.err.count('\n'), 1);
        QVERIFY2(r.err.startsWith("dtolvan7: cannot"), r.err.constData());
        QVERIFY(r.out.isEmpty());
        QCOMPARE(filesUnder(dir.path()), QStringList{"plain"});
    }
}

void tst_Dtolvan7::progressConcatenation()
{
    QTemporaryDir dir;
    for (const QString schemes : {"1", "2000"}) {
        const Run r = run(with(with(defaults, 13, schemes), 12, "5") << dir.filePath(schemes), dir.path());
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(risingPercentages(r.out), r.out.constData());
    }
}

void tst_Dtolvan7::progressChunks()
{
    // Long enough for many updates; the 5 ms spacing keeps them in reads of their own.
    QTemporaryDir dir;
    const Run r = run(QString("0.25 4096 1 50 1 0 0 81 1 60 1 5 6000 0").split(' ') << dir.path(),
                      dir.path(), {{"DTOLVAN7_THREADS", "2"}});
    QCOMPARE(r.exitCode, 0);
    QVERIFY(r.chunks.size() >= 2);
    int previous = -1;
    for (const QByteArray &chunk : r.chunks) {
        QVERIFY2(QRegularExpression("^\\d+$").match(QString::fromLatin1(chunk)).hasMatch(), chunk.constData());
        const int value = chunk.toInt();
        QVERIFY2(value > previous && value <= 100, chunk.constData());
        previous = value;
    }
    QCOMPARE(r.chunks.first(), QByteArray("0"));
    QCOMPARE(r.chunks.last(), QByteArray("100"));

    // Single arrivals can be late, but typical gaps must show the 5 ms spacing.
    QVERIFY(r.chunks.size() >= 5);
    QList<qint64> gaps;
    for (int i = 1; i < r.arrivals.size(); ++i)
        gaps << r.arrivals[i] - r.arrivals[i - 1];
    std::sort(gaps.begin(), gaps.end());
    QVERIFY2(gaps[gaps.size() / 2] >= 4, qPrintable(QString("median gap %1 ms").arg(gaps[gaps.size() / 2])));
}

void tst_Dtolvan7::percentageParser()
{
    // The checker above must itself tell good streams from bad ones.
    QVERIFY(risingPercentages("0100"));
    QVERIFY(risingPercentages("0123456789100"));
    QVERIFY(risingPercentages("0515299100"));
    QVERIFY(!risingPercentages("010"));      // no 100 at the end
    QVERIFY(!risingPercentages("1100"));     // does not start at 0
    QVERIFY(!risingPercentages("0 100"));
    QVERIFY(!risingPercentages("05050100")); // 0 50 50 100 does not rise
}

QTEST_GUILESS_MAIN(tst_Dtolvan7)
#include "tst_dtolvan7.moc"
