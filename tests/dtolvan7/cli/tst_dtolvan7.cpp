// dtolvan7 run as Kestrove runs it: arguments in, progress on stdout,
// files out.
#include "scorer.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QScopeGuard>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const QStringList defaults = QString("0.6 256 1 50 1 0 0 81 1 60 1 0 100 0").split(' ');
// Work enough after its first progress value for a test to act on it first.
const QStringList longer = QString("0.25 16384 1 50 1 0 0 81 1 60 1 0 1000 0").split(' ');

struct Run {
    int exitCode = -1;
    QProcess::ExitStatus status = QProcess::CrashExit;
    QByteArray out;
    QByteArray err;
    QList<QByteArray> chunks;   // stdout as it was read
};

struct Hooks {
    std::function<void()> inChild;   // after fork, before exec: limits and signals
    std::function<void(QProcess &, const QByteArray &chunk)> onChunk;
};

// The generator, not yet started, in `cwd` with `env` added to ours.
void setUp(QProcess &process, const QString &cwd, const QMap<QString, QString> &env)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("DTOLVAN7_THREADS");
    for (auto it = env.begin(); it != env.end(); ++it)
        environment.insert(it.key(), it.value());
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(cwd);
}

Run run(const QStringList &args, const QString &cwd, const QMap<QString, QString> &env = {},
        const Hooks &hooks = {})
{
    QProcess process;
    if (hooks.inChild)
        process.setChildProcessModifier(hooks.inChild);
    setUp(process, cwd, env);
    Run r;
    QObject::connect(&process, &QProcess::readyReadStandardOutput, [&] {
        const QByteArray chunk = process.readAllStandardOutput();
        if (!chunk.isEmpty()) {
            r.chunks << chunk;
            if (hooks.onChunk)
                hooks.onChunk(process, chunk);
        }
    });
    process.start(DTOLVAN7_PATH, args);
    if (!process.waitForFinished(60000)) {
        process.kill();   // a crash, then, whatever it had done
        process.waitForFinished();
    }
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

// Everything in `dir`, folders too, hidden ones included.
QStringList entriesOf(const QString &dir)
{
    return QDir(dir).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden | QDir::System);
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

// The schedule files nus_top.out lists, sorted.
QStringList listedSchedules(const QString &out)
{
    QStringList names;
    const QRegularExpression rankLine("^\\d+ \\d+ \\d+\\.\\d{6} (nuslists/nuslist_\\d{6,})$");
    for (const QByteArray &line : contents(out + "/score/nus_top.out").split('\n')) {
        const QRegularExpressionMatch m = rankLine.match(QString::fromLatin1(line));
        if (m.hasMatch())
            names << m.captured(1);
    }
    names.sort();
    return names;
}

// What a finished run into `out` must leave there and nothing more.
QStringList resultFiles(const QString &out)
{
    QStringList names = listedSchedules(out) << "score/nus_top.out" << "score/scores.out";
    names.sort();
    return names;
}

QStringList temporaryFiles(const QString &dir)
{
    return filesUnder(dir).filter(".tmp");
}

// Every file under `dir` with its bytes.
QMap<QString, QByteArray> snapshot(const QString &dir)
{
    QMap<QString, QByteArray> files;
    for (const QString &name : filesUnder(dir))
        files.insert(name, contents(dir + '/' + name));
    return files;
}

// The files of a run with `args` alone in a fresh folder, made once.
QMap<QString, QByteArray> alone(const QStringList &args)
{
    static QTemporaryDir dir;
    static QMap<QString, QMap<QString, QByteArray>> made;
    const QString key = args.join(' ');
    if (!made.contains(key)) {
        const QString out = dir.filePath(QString::number(made.size()));
        if (run(QStringList(args) << out, dir.path()).exitCode == 0)
            made.insert(key, snapshot(out));
    }
    return made.value(key);
}

// Anything at all at `path`, a dangling link too; nothing opened.
bool present(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// Files may grow to `bytes` at most: past it a write fails. SIGXFSZ keeps its
// default, which ends a process that does not ignore it.
Hooks fileSizeLimit(qint64 bytes)
{
    if (bytes < 0)
        return {};
    return {[bytes] {
        const rlimit size{rlim_t(bytes), rlim_t(bytes)}, noCore{0, 0};
        ::setrlimit(RLIMIT_FSIZE, &size);
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::signal(SIGXFSZ, SIG_DFL);
    }, {}};
}

// A stack limit (0: as it is) and an address space, in MB.
Hooks memoryLimits(int stackMegabytes, int spaceMegabytes)
{
    const rlim_t stack = rlim_t(stackMegabytes) << 20, space = rlim_t(spaceMegabytes) << 20;
    return {[stack, space] {
        const rlimit s{stack, stack}, a{space, space};
        if (stack)
            ::setrlimit(RLIMIT_STACK, &s);
        ::setrlimit(RLIMIT_AS, &a);
    }, {}};
}

// From here on, in this process and what it runs, open and openat with
// O_TMPFILE fail with `error`, as on a file system without unnamed files.
// Only what a forked child may call; false if the filter cannot be set.
bool refuseUnnamedFiles(int error)
{
#if defined(__x86_64__)
    const __u32 unnamed = O_TMPFILE & ~O_DIRECTORY;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 8),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),   // its flags
        BPF_STMT(BPF_JMP | BPF_JA, 2),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_open, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),   // its flags
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, unnamed, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (__u32(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{sizeof filter / sizeof filter[0], filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
        && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
    (void)error;
    return false;
#endif
}

// The lock a run takes on its output folder, held while this lives.
class FolderLock {
public:
    explicit FolderLock(const QString &dir)
        : fd(::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~FolderLock()
    {
        if (fd >= 0)
            ::close(fd);
    }
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;
    bool take() const { return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

private:
    int fd;
};

// A symlink or a hard link to `victim`, or a named pipe, made at `path`;
// false if anything is there already.
bool plant(const QString &kind, const QString &path, const QString &victim)
{
    const QByteArray at = QFile::encodeName(path), to = QFile::encodeName(victim);
    if (kind == "symlink")
        return ::symlink(to.constData(), at.constData()) == 0;
    if (kind == "hard link")
        return ::link(to.constData(), at.constData()) == 0;
    return ::mkfifo(at.constData(), 0666) == 0;
}

// A run with `seed` into `out`, a folder in the working directory.
Run runInto(const QStringList &args, const char *seed, const QString &out, const Hooks &hooks = {})
{
    return run(with(args, 12, seed) << out, QFileInfo(out).path(), {}, hooks);
}

// Whether `text` can be read as bare integers 0..100, rising, starting at 0
// and ending at 100, however the writes were joined; and `before`, the
// lowest value that can come just before the 100.
bool risingPercentages(const QByteArray &text, int *before = nullptr)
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
    if (before) {
        *before = -1;
        for (int v = 0; v < 100 && n >= 3 && *before < 0; ++v) {
            if (reach[std::size_t(n - 3)][std::size_t(v)] && text.endsWith("100"))
                *before = v;
        }
    }
    return reach[std::size_t(n)][100];
}

// Peak resident memory of a whole run in kB, or -1 if it fails: QProcess
// does not tell it.
long peakMemoryKb(const QStringList &args, const QString &threads)
{
    std::vector<QByteArray> words{QByteArray(DTOLVAN7_PATH)};
    for (const QString &a : args)
        words.push_back(QFile::encodeName(a));
    std::vector<char *> argv;
    for (QByteArray &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    QByteArray count = "DTOLVAN7_THREADS=" + threads.toLatin1();
    std::vector<char *> envp;
    for (char **e = environ; *e; ++e) {
        if (std::strncmp(*e, "DTOLVAN7_THREADS=", 17) != 0)
            envp.push_back(*e);
    }
    envp.push_back(count.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    rusage usage{};
    if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_maxrss;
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
    void outputPathLength_data();
    void outputPathLength();

    void progress_data();
    void progress();
    void progressIntoFile();
    void readerGone_data();
    void readerGone();
    void fewSchemesFewThreads();

    void threadsCannotStart_data();
    void threadsCannotStart();
    void leftoverWorkUnderLimits();
    void killedRun_data();
    void killedRun();
    void failedRun_data();
    void failedRun();
    void oldSchedulesGo();
    void noUnnamedFiles_data();
    void noUnnamedFiles();
    void refusedRunTouchesNothing_data();
    void refusedRunTouchesNothing();
    void plantedNames_data();
    void plantedNames();
    void folderSwappedMidRun_data();
    void folderSwappedMidRun();
    void concurrentRuns();
    void closedStreams_data();
    void closedStreams();
    void closedStreamsReopened_data();
    void closedStreamsReopened();
    void constantTimeFlags_data();
    void constantTimeFlags();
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
    // Echoed arguments must not break the one line.
    QTest::newRow("f with newline") << with(d, 1, "0.6\n0.7") << 1 << QString();
    QTest::newRow("TD1 with CR and tab") << with(d, 2, "25\r6\t") << 2 << QString();
    QTest::newRow("seed with escape") << with(d, 12, "\x1b[2J") << 12 << QString();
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
    QCOMPARE(entriesOf(cwd.path()), QStringList());
}

void tst_Dtolvan7::badThreadCount_data()
{
    QTest::addColumn<QString>("value");
    QTest::newRow("0") << "0";
    QTest::newRow("word") << "many";
    QTest::newRow("negative") << "-3";
    QTest::newRow("newline") << "2\n3";
}

void tst_Dtolvan7::badThreadCount()
{
    QFETCH(QString, value);
    QTemporaryDir cwd;
    const Run r = run(defaults, cwd.path(), {{"DTOLVAN7_THREADS", value}});
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.endsWith('\n') && r.err.count('\n') == 1, r.err.constData());
    QVERIFY2(r.err.contains("DTOLVAN7_THREADS"), r.err.constData());
    QVERIFY(r.out.isEmpty());
    QCOMPARE(entriesOf(cwd.path()), QStringList());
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
        const QMap<QString, QByteArray> files = snapshot(out);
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
    // Ten schemes print the same best score: ranked by scheme number.
    QTest::newRow("1D, 200 schemes, ties")
        << QString("0.03 64 1 50 0 0 0 81 81 60 60 3 200 0").split(' ') << 2 << 200 << 64 << 1;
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
    for (const QString &out : {plain + "/out", plain, plain + "/two\nlines"}) {
        const Run r = run(QStringList(defaults) << out, dir.path());
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.err.endsWith('\n') && r.err.count('\n') == 1, r.err.constData());
        QVERIFY2(r.err.startsWith("dtolvan7: cannot"), r.err.constData());
        QVERIFY(r.out.isEmpty());
        QCOMPARE(filesUnder(dir.path()), QStringList{"plain"});
    }
}

void tst_Dtolvan7::outputPathLength_data()
{
    // Nested folders of `part` characters up to a path of `length` (0: one
    // folder). Names inside it are short, so a path that can be opened works.
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("part");
    QTest::addColumn<bool>("works");
    QTest::newRow("4072 characters") << 4072 << 200 << true;
    QTest::newRow("4095 characters, the most that opens") << 4095 << 200 << true;
    QTest::newRow("a name past NAME_MAX") << 0 << 300 << false;
    QTest::newRow("4096 characters, past PATH_MAX") << 4096 << 200 << false;
}

void tst_Dtolvan7::outputPathLength()
{
    QFETCH(int, length);
    QFETCH(int, part);
    QFETCH(bool, works);
    QTemporaryDir dir;
    QString out = dir.path();
    // The limits are in bytes, and the temporary folder's name need not be ASCII.
    const auto bytes = [&] { return int(QFile::encodeName(out).size()); };
    if (length == 0)
        out += '/' + QString(part, 'd');
    while (bytes() < length)
        out += '/' + QString(std::min(part, std::max(1, length - bytes() - 1)), 'd');
    QVERIFY(length == 0 || bytes() == length);
    const QStringList args = with(defaults, 12, "61");
    const Run r = run(QStringList(args) << out, dir.path());
    QCOMPARE(r.status, QProcess::NormalExit);
    if (works) {
        QVERIFY2(r.err.isEmpty(), r.err.constData());
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(risingPercentages(r.out), r.out.constData());
        // Read where the paths are short.
        QVERIFY(QDir().rename(out, dir.filePath("short")));
        QCOMPARE(snapshot(dir.filePath("short")), alone(args));
    } else {
        QCOMPARE(r.exitCode, 1);
        QVERIFY(r.out.isEmpty());
        QVERIFY2(r.err.endsWith('\n') && r.err.count('\n') == 1, r.err.constData());
        QVERIFY2(r.err.startsWith("dtolvan7: cannot "), r.err.constData());
        QVERIFY2(r.err.endsWith(": File name too long\n"), r.err.constData());
        QCOMPARE(entriesOf(dir.path()), QStringList());
    }
}

void tst_Dtolvan7::progress_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("threads");
    QTest::newRow("1 scheme") << with(with(defaults, 13, "1"), 12, "5") << "1";
    QTest::newRow("2000 schemes") << with(with(defaults, 13, "2000"), 12, "5") << "";
    QTest::newRow("long, 2 threads") << QString("0.25 4096 1 50 1 0 0 81 1 60 1 5 6000 0").split(' ') << "2";
}

void tst_Dtolvan7::progress()
{
    // A reader that reads at once gets each value alone, rising from 0 to
    // 100, and 100 only once the result is in place. How the writes follow
    // the reader is tested where they are made (tst_dtolvan7core).
    QFETCH(QStringList, args);
    QFETCH(QString, threads);
    QTemporaryDir dir;
    QMap<QString, QString> env;
    if (!threads.isEmpty())
        env.insert("DTOLVAN7_THREADS", threads);
    const QString top = dir.filePath("score/nus_top.out");
    bool resultBeforeEnd = false;
    const Run r = run(QStringList(args) << dir.path(), dir.path(), env,
                      {{}, [&](QProcess &, const QByteArray &chunk) {
                           if (chunk.endsWith("100"))
                               resultBeforeEnd = QFileInfo(top).isFile();
                       }});
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(risingPercentages(r.out), r.out.constData());
    int previous = -1;
    for (const QByteArray &chunk : r.chunks) {
        bool number = false;
        const int value = chunk.toInt(&number);
        QVERIFY2(number && QByteArray::number(value) == chunk && value > previous, chunk.constData());
        previous = value;
    }
    QCOMPARE(r.chunks.last(), QByteArray("100"));
    QVERIFY(resultBeforeEnd);
}

void tst_Dtolvan7::progressIntoFile()
{
    // Into a file every rising value is written, with nothing to skip them:
    // in a short run, whose writing is a small part of it, the bar is near
    // the end before the 100.
    QTemporaryDir dir;
    const QByteArray values = QFile::encodeName(dir.filePath("values"));
    const Run r = run(with(with(defaults, 13, "2000"), 12, "5") << dir.filePath("out"), dir.path(), {},
                      {[values] {
                           const int fd = ::open(values.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                           ::dup2(fd, STDOUT_FILENO);
                           ::close(fd);
                       }, {}});
    QCOMPARE(r.exitCode, 0);
    const QByteArray text = contents(QFile::decodeName(values));
    int before = -1;
    QVERIFY2(risingPercentages(text, &before), text.constData());
    QVERIFY2(before >= 50, text.constData());
}

void tst_Dtolvan7::readerGone_data()
{
    // A run of minutes whose reader leaves with a value unread, so that no
    // value of the run's own would be written to find it gone.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("threads");
    QTest::addColumn<bool>("ignored");   // SIGPIPE ignored: the run finishes its result
    const QStringList minutes = QString("0.25 4096 1 50 1 0 0 81 1 60 1 8 10000000 0").split(' ');
    QTest::newRow("1 thread") << minutes << "1" << false;
    QTest::newRow("4 threads") << minutes << "4" << false;
    QTest::newRow("SIGPIPE ignored") << with(longer, 12, "33") << "4" << true;
}

void tst_Dtolvan7::readerGone()
{
    QFETCH(QStringList, args);
    QFETCH(QString, threads);
    QFETCH(bool, ignored);
    int ends[2];
    QVERIFY(::pipe2(ends, O_CLOEXEC) == 0);
    auto closeReadEnd = qScopeGuard([&] { ::close(ends[0]); });
    QTemporaryDir dir;
    const QString out = dir.filePath("out");
    QProcess process;
    setUp(process, dir.path(), {{"DTOLVAN7_THREADS", threads}});
    const int writeEnd = ends[1];
    process.setChildProcessModifier([writeEnd, ignored] {
        ::dup2(writeEnd, STDOUT_FILENO);
        ::signal(SIGPIPE, ignored ? SIG_IGN : SIG_DFL);
    });
    process.start(DTOLVAN7_PATH, QStringList(args) << out);
    const bool started = process.waitForStarted();
    ::close(ends[1]);
    QVERIFY(started);
    // The 0 alone, then the next value, left unread.
    char first = 0;
    QCOMPARE(::read(ends[0], &first, 1), ssize_t(1));
    QCOMPARE(first, '0');
    pollfd next{ends[0], POLLIN, 0};
    QCOMPARE(::poll(&next, 1, 60000), 1);
    closeReadEnd.dismiss();
    ::close(ends[0]);
    const bool ended = process.waitForFinished(30000);
    if (!ended) {
        process.kill();
        process.waitForFinished();
    }
    QVERIFY2(ended, "the run went on without its reader");
    if (ignored) {
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        QCOMPARE(snapshot(out), alone(args));
    } else {
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        QCOMPARE(process.exitCode(), SIGPIPE);
        QVERIFY(!QFileInfo::exists(out + "/score/nus_top.out"));
    }
}

void tst_Dtolvan7::fewSchemesFewThreads()
{
    // Each thread needs a workspace the size of the grid: 16 schemes get two
    // threads however many are asked for, and the memory of two.
    QTemporaryDir dir;
    const QStringList args = QString("0.25 1024 1024 50 50 0 0 81 81 60 60 5 16 0").split(' ') << dir.path();
    const long two = peakMemoryKb(args, "2"), eight = peakMemoryKb(args, "8");
    QVERIFY(two > 0 && eight > 0);
    QVERIFY2(eight < two * 13 / 10, qPrintable(QString("%1 kB against %2 kB").arg(eight).arg(two)));
}

void tst_Dtolvan7::threadsCannotStart_data()
{
    // Room for the run but not for every thread: a stack limit that the
    // address space cannot hold stops threads from starting; an address
    // space for a few workspaces of the grid leaves the others without one.
    // Too little for one, or for making the plan (where FFTW would abort),
    // the run fails before its work and leaves the earlier result.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("threads");
    QTest::addColumn<int>("stackMegabytes");   // 0: as it is
    QTest::addColumn<int>("spaceMegabytes");
    QTest::addColumn<QString>("failure");      // in the one line; empty: the same files as one thread
    const QStringList grid256 = QString("0.25 256 256 50 50 0 0 81 81 60 60 77 600 0").split(' ');
    // Large enough for the setup to start threads of its own.
    const QStringList grid512 = QString("0.25 512 512 50 50 0 0 81 81 60 60 77 64 0").split(' ');
    const QStringList grid1024 = QString("0.25 1024 1024 50 50 0 0 81 81 60 60 77 64 0").split(' ');
    QTest::newRow("none start") << grid256 << "4" << 4096 << 3072 << QString();
    QTest::newRow("some start") << grid256 << "8" << 1024 << 3072 << QString();
    QTest::newRow("none start, 512 x 512") << grid512 << "4" << 4096 << 3072 << QString();
    QTest::newRow("some start, 512 x 512") << grid512 << "8" << 1024 << 3072 << QString();
    QTest::newRow("workspaces for some") << grid1024 << "4" << 0 << 125 << QString();
    QTest::newRow("no workspace at all") << grid1024 << "4" << 0 << 60 << "memory for a 1024 x 1024 grid";
    QTest::newRow("no room to plan") << QString("0.5 4194304 1 50 1 0 0 81 1 60 1 1 20 0").split(' ') << "1" << 0
                                     << 155 << "memory for a 4194304 x 1 grid";
}

void tst_Dtolvan7::threadsCannotStart()
{
    QFETCH(QStringList, args);
    QFETCH(QString, threads);
    QFETCH(int, stackMegabytes);
    QFETCH(int, spaceMegabytes);
    QFETCH(QString, failure);
    QTemporaryDir dir;
    const QString free = dir.filePath("free"), limited = dir.filePath("limited");
    if (failure.isEmpty())
        QCOMPARE(run(QStringList(args) << free, dir.path(), {{"DTOLVAN7_THREADS", "1"}}).exitCode, 0);
    else
        QCOMPARE(runInto(defaults, "11", limited).exitCode, 0);
    const QMap<QString, QByteArray> earlier = snapshot(limited);

    const Run r = run(QStringList(args) << limited, dir.path(), {{"DTOLVAN7_THREADS", threads}},
                      memoryLimits(stackMegabytes, spaceMegabytes));
    QCOMPARE(r.status, QProcess::NormalExit);
    if (!failure.isEmpty()) {
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.err.endsWith('\n') && r.err.count('\n') == 1, r.err.constData());
        QVERIFY2(r.err.contains(failure.toUtf8()) && !r.err.contains("schemes"), r.err.constData());
        QVERIFY(r.out.isEmpty());
        QCOMPARE(snapshot(limited), earlier);
        return;
    }
    QVERIFY2(r.err.isEmpty(), r.err.constData());
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(risingPercentages(r.out), r.out.constData());
    // Whichever threads work, the bar moves while they do: a reader that
    // reads at once sees a value before half the run.
    QVERIFY2(r.chunks.size() > 2 && r.chunks[1].toInt() < 50, r.out.constData());
    QCOMPARE(snapshot(limited), snapshot(free));
}

void tst_Dtolvan7::leftoverWorkUnderLimits()
{
    // Address space from too little for a workspace of the grid up, in
    // steps of 5 MB, to the first limit with room for one. Threads may start
    // and get none of their own: the workspace made before the folder is
    // cleared does the work, on the first thread or the calling one, or the
    // run says that there is not the memory. From that limit on, more
    // threads work (the rows above).
    const QStringList args = QString("0.25 1024 1024 50 50 0 0 81 81 60 60 77 32 0").split(' ');
    const QMap<QString, QByteArray> expected = alone(args);
    QVERIFY(!expected.isEmpty());
    QTemporaryDir dir;
    bool room = false;
    for (int megabytes = 60; megabytes <= 125 && !room; megabytes += 5) {
        const QString out = dir.filePath(QString::number(megabytes));
        const Run r = run(QStringList(args) << out, dir.path(), {{"DTOLVAN7_THREADS", "4"}},
                          memoryLimits(0, megabytes));
        const QByteArray at = QByteArray::number(megabytes) + " MB: " + r.err;
        QVERIFY2(r.status == QProcess::NormalExit, at.constData());
        room = r.exitCode == 0;
        if (room) {
            QVERIFY2(snapshot(out) == expected, at.constData());
        } else {
            QVERIFY2(r.exitCode == 1 && r.err.startsWith("dtolvan7: not enough memory for ")
                     && r.err.count('\n') == 1 && r.err.endsWith('\n'), at.constData());
        }
    }
    QVERIFY(room);
}

void tst_Dtolvan7::killedRun_data()
{
    // SIGKILL as soon as the run has started; and what a run killed between
    // naming a temporary file and renaming it leaves behind.
    QTest::addColumn<QStringList>("leftovers");
    QTest::newRow("SIGKILL after 0") << QStringList();
    QTest::newRow("temporary files left")
        << QStringList{"score/.dtolvan7-0123456789ab.tmp", "nuslists/.dtolvan7-zyxwvutsrqpo.tmp"};
}

void tst_Dtolvan7::killedRun()
{
    QFETCH(QStringList, leftovers);
    QTemporaryDir dir;
    const QString out = dir.filePath("out");
    QCOMPARE(runInto(longer, "11", out).exitCode, 0);
    const QByteArray earlierScores = contents(out + "/score/scores.out");

    Hooks hooks;
    hooks.onChunk = [](QProcess &process, const QByteArray &) { process.kill(); };
    QCOMPARE(runInto(longer, "12", out, hooks).status, QProcess::CrashExit);
    QVERIFY(!QFileInfo::exists(out + "/score/nus_top.out"));
    QVERIFY(contents(out + "/score/scores.out") != earlierScores);
    for (const QString &name : leftovers) {
        QFile f(out + '/' + name);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("half");
    }

    // The next run into the folder leaves its result and nothing else.
    QCOMPARE(runInto(longer, "13", out).exitCode, 0);
    QCOMPARE(filesUnder(out), resultFiles(out));
    QCOMPARE(listedSchedules(out).size(), 10);
}

void tst_Dtolvan7::failedRun_data()
{
    QTest::addColumn<QString>("schemes");
    QTest::addColumn<QString>("blocked");   // made a folder with a file in it
    QTest::addColumn<qint64>("sizeLimit");  // -1: none
    QTest::addColumn<QString>("names");     // in the message
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("early");        // before any work: no progress
    QTest::newRow("nus_top.out is a folder") << "2000" << "score/nus_top.out" << qint64(-1)
                                             << "score/nus_top.out" << "Is a directory" << true;
    QTest::newRow("scores.out is a folder") << "2000" << "score/scores.out" << qint64(-1)
                                            << "score/scores.out" << "Is a directory" << true;
    QTest::newRow("no room at all") << "2000" << QString() << qint64(0)
                                    << "score" << "File too large" << true;
    QTest::newRow("no room for a schedule") << "1" << QString() << qint64(100)
                                            << "nuslists/nuslist_000001" << "File too large" << false;
    QTest::newRow("no room for scores.out") << "2000" << QString() << qint64(5000)
                                            << "score/scores.out" << "File too large" << false;
    QTest::newRow("no room for nus_top.out") << "3" << QString() << qint64(800)
                                             << "score/nus_top.out" << "File too large" << false;
}

void tst_Dtolvan7::failedRun()
{
    // A run that fails once it has taken its folder says why in one line and
    // leaves neither the earlier result, nor a temporary file, nor the file it
    // failed to write.
    QFETCH(QString, schemes);
    QFETCH(QString, blocked);
    QFETCH(qint64, sizeLimit);
    QFETCH(QString, names);
    QFETCH(QString, reason);
    QFETCH(bool, early);
    QTemporaryDir dir;
    const QString out = dir.filePath("out");
    const QStringList args = with(defaults, 13, schemes);
    QCOMPARE(runInto(args, "11", out).exitCode, 0);
    const QByteArray earlierScores = contents(out + "/score/scores.out");
    if (!blocked.isEmpty()) {
        QFile::remove(out + '/' + blocked);
        QVERIFY(QDir(out).mkpath(blocked));
        QFile inside(out + '/' + blocked + "/inside");
        QVERIFY(inside.open(QIODevice::WriteOnly));
    }
    const Run r = runInto(args, "12", out, fileSizeLimit(sizeLimit));
    QCOMPARE(r.status, QProcess::NormalExit);
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.endsWith('\n') && r.err.count('\n') == 1, r.err.constData());
    QVERIFY2(r.err.startsWith("dtolvan7: cannot "), r.err.constData());
    QVERIFY2(r.err.contains(QFile::encodeName(out + '/' + names + '"')), r.err.constData());
    QVERIFY2(r.err.contains(": " + reason.toUtf8() + '\n'), r.err.constData());
    QCOMPARE(r.out.isEmpty(), early);
    QVERIFY(!QFileInfo(out + "/score/nus_top.out").isFile());
    QVERIFY(contents(out + "/score/scores.out") != earlierScores);
    QVERIFY(!QFileInfo(out + '/' + names).isFile());
    QStringList left = temporaryFiles(out);
    left.removeAll(blocked + "/inside");
    QCOMPARE(left, QStringList());
}

void tst_Dtolvan7::oldSchedulesGo()
{
    // Schedules of an earlier run go; anything not named as ours stays.
    QTemporaryDir dir;
    const QString out = dir.filePath("out");
    const QStringList args = with(defaults, 13, "40");
    QCOMPARE(runInto(args, "11", out).exitCode, 0);
    const QStringList foreign{"nuslists/notes.txt", "nuslists/nuslist_12", "nuslists/nuslist_12345",
                              "nuslists/nuslist_000001.bak", "nuslists/nuslist_999999/inside"};
    for (const QString &name : foreign) {
        QVERIFY(QDir(out).mkpath(QFileInfo(name).path()));
        QFile f(out + '/' + name);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("keep");
    }
    QCOMPARE(runInto(args, "12", out).exitCode, 0);
    QStringList expected = resultFiles(out) + foreign;
    expected.sort();
    QCOMPARE(filesUnder(out), expected);
    for (const QString &name : foreign)
        QCOMPARE(contents(out + '/' + name), QByteArray("keep"));
}

void tst_Dtolvan7::noUnnamedFiles_data()
{
    // vfat, exfat, NFS and many FUSE file systems refuse O_TMPFILE; a kernel
    // without it sees a folder opened for writing.
    QTest::addColumn<int>("error");
    QTest::newRow("EOPNOTSUPP") << EOPNOTSUPP;
    QTest::newRow("EISDIR") << EISDIR;
}

void tst_Dtolvan7::noUnnamedFiles()
{
    // Files named from the start instead: the same result, no temporary left.
    QFETCH(int, error);
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.path());
    // The filter refuses what it should, or the run would prove nothing.
    const pid_t child = ::fork();
    if (child == 0) {
        if (!refuseUnnamedFiles(error))
            ::_exit(2);
        const int fd = ::openat(AT_FDCWD, path.constData(), O_TMPFILE | O_WRONLY, 0600);
        ::_exit(fd < 0 && errno == error ? 0 : 1);
    }
    int status = -1;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2)
        QSKIP("no system call filter here to refuse O_TMPFILE");
    QCOMPARE(WEXITSTATUS(status), 0);

    const QStringList args = with(defaults, 12, "34");
    const QMap<QString, QByteArray> expected = alone(args);
    QVERIFY(!expected.isEmpty());
    const QString out = dir.filePath("out");
    const Run r = run(QStringList(args) << out, dir.path(), {}, {[error] {
                          if (!refuseUnnamedFiles(error))
                              ::_exit(126);
                      }, {}});
    QCOMPARE(r.status, QProcess::NormalExit);
    QVERIFY2(r.err.isEmpty(), r.err.constData());
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(snapshot(out), expected);
}

void tst_Dtolvan7::refusedRunTouchesNothing_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("threads");
    QTest::addColumn<bool>("inUse");     // another holds the folder's lock
    QTest::addColumn<int>("status");
    QTest::newRow("bad argument") << with(defaults, 1, "2") << "" << false << 2;
    QTest::newRow("bad thread count") << defaults << "0" << false << 2;
    QTest::newRow("folder in use") << defaults << "" << true << 1;
}

void tst_Dtolvan7::refusedRunTouchesNothing()
{
    QFETCH(QStringList, args);
    QFETCH(QString, threads);
    QFETCH(bool, inUse);
    QFETCH(int, status);
    QTemporaryDir dir;
    const QString out = dir.filePath("out");
    QCOMPARE(runInto(defaults, "11", out).exitCode, 0);
    // What a run would remove, too.
    QFile leftover(out + "/score/.dtolvan7-0123456789ab.tmp");
    QVERIFY(leftover.open(QIODevice::WriteOnly));
    leftover.close();
    const QMap<QString, QByteArray> before = snapshot(out);
    QMap<QString, QString> env;
    if (!threads.isEmpty())
        env.insert("DTOLVAN7_THREADS", threads);
    const FolderLock lock(out);
    QVERIFY(!inUse || lock.take());
    // Were it to wait for the lock, it would be killed at the time limit.
    const Run r = run(QStringList(args) << out, dir.path(), env);
    QCOMPARE(r.status, QProcess::NormalExit);
    QCOMPARE(r.exitCode, status);
    QVERIFY2(r.err.endsWith('\n') && r.err.count('\n') == 1, r.err.constData());
    if (inUse)
        QVERIFY2(r.err.contains("is in use by another run"), r.err.constData());
    QVERIFY(r.out.isEmpty());
    QCOMPARE(snapshot(out), before);
}

void tst_Dtolvan7::plantedNames_data()
{
    // Someone else's link or pipe at a name the run writes, at one that
    // earlier versions wrote temporaries under, or at one like the
    // temporaries of a killed run; before the run or once it has started.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("after");   // planted at the first progress value
    QTest::addColumn<bool>("stays");   // left as planted (for names not written)
    const QStringList written{"score/nus_top.out", "score/scores.out", "nuslists/"};
    const QStringList others{"score/.dtolvan7.tmp", "nuslists/.dtolvan7.tmp",
                             "score/.dtolvan7-000000000000.tmp"};
    for (const QString &name : written + others) {
        for (const QString kind : {"symlink", "hard link", "named pipe"}) {
            for (const bool after : {false, true}) {
                // Only a regular file like a temporary of ours, there from
                // the start, is taken for a leftover and removed.
                const bool stays = !(name.contains("dtolvan7-") && kind == "hard link" && !after);
                const QString row = kind + " at " + (name.endsWith('/') ? name + "<schedule>" : name)
                                  + (after ? ", after 0" : ", before");
                QTest::newRow(qPrintable(row)) << name << kind << after << stays;
            }
        }
    }
}

void tst_Dtolvan7::plantedNames()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(bool, after);
    QFETCH(bool, stays);
    const QMap<QString, QByteArray> expected = alone(with(longer, 12, "31"));
    QVERIFY(!expected.isEmpty());
    if (name.endsWith('/')) {   // one of the schedules the run writes
        name = expected.firstKey();
        QVERIFY(name.startsWith("nuslists/nuslist_"));
    }

    QTemporaryDir dir;
    const QString out = dir.filePath("out"), victim = dir.filePath("victim");
    {
        QFile f(victim);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("victim\n");
    }
    QVERIFY(QDir(out).mkpath("score") && QDir(out).mkpath("nuslists"));
    const QString at = out + '/' + name;
    Hooks hooks;
    bool planted = false;
    if (after) {
        // Where the run has written its file already, nothing is planted.
        hooks.onChunk = [&](QProcess &, const QByteArray &) {
            if (!planted)
                plant(kind, at, victim);
            planted = true;
        };
    } else {
        QVERIFY(plant(kind, at, victim));
    }
    const Run r = runInto(longer, "31", out, hooks);
    QCOMPARE(r.status, QProcess::NormalExit);
    QVERIFY2(r.err.isEmpty(), r.err.constData());
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(contents(victim), QByteArray("victim\n"));
    // Each result a file of its own (a pipe left there would block the read).
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        const QFileInfo file(out + '/' + it.key());
        QVERIFY2(file.isFile() && !file.isSymLink(), qPrintable(it.key()));
        QCOMPARE(contents(file.filePath()), it.value());
    }
    QCOMPARE(resultFiles(out), expected.keys());
    if (!expected.contains(name))
        QCOMPARE(present(at), stays);
}

void tst_Dtolvan7::folderSwappedMidRun_data()
{
    QTest::addColumn<QString>("folder");
    QTest::newRow("score") << "score";
    QTest::newRow("nuslists") << "nuslists";
}

void tst_Dtolvan7::folderSwappedMidRun()
{
    // Once the run has started, a subfolder is moved aside and a link to
    // another folder put in its place: the files still go where the run began.
    QFETCH(QString, folder);
    const QMap<QString, QByteArray> expected = alone(with(longer, 12, "32"));
    QVERIFY(!expected.isEmpty());
    QTemporaryDir dir;
    const QString out = dir.filePath("out"), elsewhere = dir.filePath("elsewhere");
    QVERIFY(QDir().mkpath(elsewhere));
    const QString moved = folder + ".moved";
    bool swapped = false;
    Hooks hooks;
    hooks.onChunk = [&](QProcess &, const QByteArray &) {
        if (!swapped)
            swapped = QDir(out).rename(folder, moved) && QFile::link(elsewhere, out + '/' + folder);
    };
    const Run r = runInto(longer, "32", out, hooks);
    QVERIFY2(r.err.isEmpty(), r.err.constData());
    QCOMPARE(r.exitCode, 0);
    QVERIFY(swapped);
    QCOMPARE(entriesOf(elsewhere), QStringList());
    QMap<QString, QByteArray> where;
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        QString name = it.key();
        if (name.startsWith(folder + '/'))
            name.replace(0, folder.size(), moved);
        where.insert(name, it.value());
    }
    QCOMPARE(snapshot(out), where);
}

void tst_Dtolvan7::concurrentRuns()
{
    // Runs started together into one folder: those that find it in use say
    // so and leave, and the folder ends with one run's whole result, the same
    // as that run makes alone.
    const QStringList seeds{"41", "42", "43"};
    QTemporaryDir dir;
    const QString out = dir.filePath("out");
    for (int round = 0; round < 4; ++round) {
        std::vector<std::unique_ptr<QProcess>> runs;
        for (const QString &seed : seeds) {
            runs.push_back(std::make_unique<QProcess>());
            setUp(*runs.back(), dir.path(), {});
            runs.back()->start(DTOLVAN7_PATH, with(longer, 12, seed) << out);
        }
        QStringList finished;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            QProcess &p = *runs[i];
            QVERIFY(p.waitForFinished(60000));
            QCOMPARE(p.exitStatus(), QProcess::NormalExit);
            const QByteArray err = p.readAllStandardError();
            if (p.exitCode() == 0) {
                QVERIFY2(err.isEmpty(), err.constData());
                finished << seeds[int(i)];
            } else {
                QCOMPARE(p.exitCode(), 1);
                QVERIFY2(err.endsWith('\n') && err.count('\n') == 1, err.constData());
                QVERIFY2(err.contains("is in use by another run"), err.constData());
            }
        }
        const QRegularExpressionMatch m = QRegularExpression("\n# seed (\\d+)\n")
                                              .match(QString::fromLatin1(contents(out + "/score/nus_top.out")));
        QVERIFY(m.hasMatch());
        QVERIFY2(finished.contains(m.captured(1)), qPrintable(finished.join(' ')));
        QCOMPARE(snapshot(out), alone(with(longer, 12, m.captured(1))));
    }
}

void tst_Dtolvan7::closedStreams_data()
{
    QTest::addColumn<QList<int>>("closed");
    QTest::newRow("stdin") << QList<int>{0};
    QTest::newRow("stdout") << QList<int>{1};
    QTest::newRow("stderr") << QList<int>{2};
    QTest::newRow("all three") << QList<int>{0, 1, 2};
}

void tst_Dtolvan7::closedStreams()
{
    // Started with streams closed (`>&-`), a run makes its usual files.
    QFETCH(QList<int>, closed);
    const QStringList args = with(defaults, 12, "51");
    const QMap<QString, QByteArray> expected = alone(args);
    QVERIFY(!expected.isEmpty());
    QTemporaryDir dir;
    const QString out = dir.filePath("out");
    const Run r = run(QStringList(args) << out, dir.path(), {}, {[closed] {
                          for (int fd : closed)
                              ::close(fd);
                      }, {}});
    QCOMPARE(r.status, QProcess::NormalExit);
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(snapshot(out), expected);
    QCOMPARE(r.out.isEmpty(), closed.contains(1));
    if (!closed.contains(1))
        QVERIFY2(risingPercentages(r.out), r.out.constData());
    QVERIFY(r.err.isEmpty());
}

void tst_Dtolvan7::closedStreamsReopened_data()
{
    // Streams closed, and at `stuck` a full pipe: the run stops in its first
    // write there (1: progress, 2: its error line), with its folders open.
    QTest::addColumn<QList<int>>("closed");
    QTest::addColumn<int>("stuck");
    QTest::newRow("stdin") << QList<int>{0} << 1;
    QTest::newRow("stdout") << QList<int>{1} << 2;
    QTest::newRow("stderr") << QList<int>{2} << 1;
    QTest::newRow("stdin and stderr") << QList<int>{0, 2} << 1;
}

void tst_Dtolvan7::closedStreamsReopened()
{
    // No file the run opens takes a closed stream's place: /dev/null does.
    QFETCH(QList<int>, closed);
    QFETCH(int, stuck);
    if (contents("/proc/self/syscall").isEmpty())
        QSKIP("no /proc/PID/syscall here");
    int ends[2];
    QVERIFY(::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0);
    const auto closeReadEnd = qScopeGuard([&] { ::close(ends[0]); });
    const std::string page(4096, 'x');
    while (::write(ends[1], page.data(), page.size()) > 0) {}
    while (::write(ends[1], "x", 1) == 1) {}
    QVERIFY(::fcntl(ends[1], F_SETFL, 0) == 0 && ::fcntl(ends[0], F_SETFL, 0) == 0);

    QTemporaryDir dir;
    QProcess process;
    setUp(process, dir.path(), {});
    const int full = ends[1];
    process.setChildProcessModifier([closed, stuck, full] {
        ::dup2(full, stuck);
        for (int fd : closed)
            ::close(fd);
        if (stuck == 2) {   // the check of the folder fails, and says so
            const rlimit none{0, 0};
            ::setrlimit(RLIMIT_FSIZE, &none);
        }
    });
    process.start(DTOLVAN7_PATH, QStringList(defaults) << dir.filePath("out"));
    const bool started = process.waitForStarted();
    ::close(ends[1]);
    QVERIFY(started);
    const QString proc = QString("/proc/%1/").arg(process.processId());
    const QByteArray writing = QByteArray::number(SYS_write) + " 0x" + QByteArray::number(stuck) + ' ';
    QTRY_VERIFY_WITH_TIMEOUT(contents(proc + "syscall").startsWith(writing), 30000);
    for (int fd : closed)
        QCOMPARE(QFile::symLinkTarget(proc + "fd/" + QString::number(fd)), QString("/dev/null"));

    char buf[4096];
    while (::read(ends[0], buf, sizeof buf) > 0) {}
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), stuck == 1 ? 0 : 1);
}

void tst_Dtolvan7::constantTimeFlags_data()
{
    // Decay so steep that a decaying dimension keeps to its first few
    // points, while a constant-time one spreads over all of them.
    QTest::addColumn<int>("ct1");
    QTest::addColumn<int>("ct2");
    QTest::newRow("both decay") << 0 << 0;
    QTest::newRow("first constant") << 1 << 0;
    QTest::newRow("second constant") << 0 << 1;
    QTest::newRow("both constant") << 1 << 1;
}

void tst_Dtolvan7::constantTimeFlags()
{
    QFETCH(int, ct1);
    QFETCH(int, ct2);
    const int td = 16;
    QTemporaryDir dir;
    const QStringList args = QString("0.1 %1 %1 20000 20000 %2 %3 81 81 60 60 3 10 0")
                                 .arg(td).arg(ct1).arg(ct2).split(' ');
    QCOMPARE(run(QStringList(args) << dir.path(), dir.path()).exitCode, 0);
    int largest[2] = {0, 0};
    const QStringList schedules = listedSchedules(dir.path());
    QCOMPARE(schedules.size(), 10);
    for (const QString &name : schedules) {
        for (const QByteArray &line : contents(dir.filePath(name)).split('\n')) {
            const QList<QByteArray> k = line.split(' ');
            if (k.size() == 2) {
                largest[0] = std::max(largest[0], k[0].toInt());
                largest[1] = std::max(largest[1], k[1].toInt());
            }
        }
    }
    const int flags[2] = {ct1, ct2};
    for (int d = 0; d < 2; ++d) {
        const QByteArray what = QByteArray("dimension ") + char('1' + d) + " reaches "
                              + QByteArray::number(largest[d]);
        QVERIFY2(flags[d] ? largest[d] >= td / 2 : largest[d] < td / 2, what.constData());
    }
    QVERIFY(contents(dir.filePath("score/nus_top.out"))
                .contains(QString("\n# constant time %1 %2\n").arg(ct1).arg(ct2).toLatin1()));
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
    int before = 0;
    QVERIFY(risingPercentages("0349100", &before));   // 0 3 4 9 100 or 0 3 49 100
    QCOMPARE(before, 9);
}

QTEST_GUILESS_MAIN(tst_Dtolvan7)
#include "tst_dtolvan7.moc"
