// Measures the real window: the cost of each progress chunk, how long the
// event loop stalls under a progress flood, and how long a result file takes
// from the generator's end to its window.

#include "tcrellum.h"
#include "tickgap.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTimer>

#include <cstdio>
#include <sys/resource.h>

namespace {

struct Cpu
{
    double user;
    double system;
};

Cpu cpuSeconds()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return {double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) * 1e-6,
            double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) * 1e-6};
}

// A line of /proc/self/status, in MB.
double memoryMb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').first().toDouble() / 1024;
    }
    return -1;
}

// From here on VmHWM counts anew.
void resetPeakMemory()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

// Times when a result window is first shown and first painted.
class ResultWatch : public QObject
{
public:
    QElapsedTimer *clock = nullptr;
    qint64 shownAt = -1;
    qint64 paintedAt = -1;

protected:
    bool eventFilter(QObject *o, QEvent *e) override
    {
        // An end not yet seen would make the figure meaningless.
        if (!clock->isValid())
            return false;
        if (e->type() == QEvent::Show && shownAt < 0 && qobject_cast<QTextBrowser *>(o))
            shownAt = clock->nsecsElapsed();
        if (e->type() == QEvent::Paint && paintedAt < 0 && o->parent()
            && qobject_cast<QTextBrowser *>(o->parent()))
            paintedAt = clock->nsecsElapsed();   // the browser paints on its viewport
        return false;
    }
};

struct Run
{
    tcrellum *window;
    QProcess *process;

    void start(const QString &program)
    {
        window->findChild<QLineEdit *>(QStringLiteral("lineeditpath"))->setText(program);
        window->findChild<QPushButton *>(QStringLiteral("pushok"))->click();
    }

    void waitForEnd()
    {
        QEventLoop loop;
        QObject::connect(process, &QProcess::finished, &loop, &QEventLoop::quit);
        if (process->state() != QProcess::NotRunning || !window->findChild<QPushButton *>(
                QStringLiteral("pushok"))->isEnabled())
            loop.exec();
        QApplication::processEvents();
    }
};

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    QTemporaryDir out;
    auto *window = new tcrellum;
    window->show();
    window->findChild<QLineEdit *>(QStringLiteral("lineeditout"))->setText(out.path());
    Run run{window, window->findChild<QProcess *>()};

    // Progress flood. How many writes the kernel merges into one read varies
    // from run to run, so it runs a few times.
    const int rounds = qEnvironmentVariableIsSet("BENCH_ROUNDS")
        ? qEnvironmentVariableIntValue("BENCH_ROUNDS") : 3;
    const QByteArray writes = qEnvironmentVariableIsSet("BENCH_FLOOD_COUNT")
        ? qgetenv("BENCH_FLOOD_COUNT") : QByteArray("100000");
    for (int round = 1; round <= rounds; ++round) {
        long chunks = 0;
        auto counter = QObject::connect(run.process, &QProcess::readyReadStandardOutput,
                                        [&] { ++chunks; });
        QElapsedTimer wall;
        TickGap gaps;

        const Cpu cpu0 = cpuSeconds();
        wall.start();
        gaps.start();
        run.start(QStringLiteral(FLOODGEN_PATH));
        run.waitForEnd();
        gaps.stop();
        const qint64 longestGap = gaps.longestNs();
        const Cpu cpu1 = cpuSeconds();
        const double user = cpu1.user - cpu0.user;
        const double system = cpu1.system - cpu0.system;
        const qint64 floodNs = wall.nsecsElapsed();
        QObject::disconnect(counter);

        const double perChunk = chunks ? (user + system) * 1e6 / double(chunks) : 0.0;
        std::printf("progress flood %d: %s writes, %ld chunks received in %.3f s\n", round,
                    writes.constData(), chunks, double(floodNs) * 1e-9);
        std::printf("  CPU per chunk:     %.2f us  (target < 20 us)%s\n", perChunk,
                    chunks && perChunk < 20 ? "" : "  MISSED");
        std::printf("  CPU over the run:  %.1f ms user + %.1f ms system\n", user * 1e3,
                    system * 1e3);
        std::printf("  longest 10 ms tick gap: %.1f ms  (target <= 100 ms)%s\n",
                    double(longestGap) * 1e-6, longestGap <= 100000000 ? "" : "  MISSED");
    }

    // Result windows. The window's done() is connected to finished() before
    // anything here can be, so the end is taken from stateChanged, which
    // QProcess emits just before finished().
    ResultWatch watch;
    QElapsedTimer endClock;
    watch.clock = &endClock;
    app.installEventFilter(&watch);
    QObject::connect(run.process, &QProcess::stateChanged, [&](QProcess::ProcessState s) {
        if (s == QProcess::NotRunning)
            endClock.start();
    });

    // One run of the result generator, to its result window's first paint.
    auto runToResult = [&] {
        // The app keeps every result window; only the new one is timed.
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (qobject_cast<QTextBrowser *>(w))
                delete w;
        }
        endClock.invalidate();
        watch.shownAt = watch.paintedAt = -1;
        run.start(QStringLiteral(RESULTGEN_PATH));
        run.waitForEnd();
        QElapsedTimer paintWait;
        paintWait.start();
        while (watch.paintedAt < 0 && paintWait.elapsed() < 60000)
            QApplication::processEvents(QEventLoop::AllEvents, 50);
    };

    for (const long bytes : {1000000L, 20000000L, 1000000L, 20000000L}) {
        qputenv("BENCH_RESULT_BYTES", QByteArray::number(qlonglong(bytes)));
        runToResult();
        if (watch.shownAt < 0) {
            std::printf("result %2ld MB: no window timed after the end\n", bytes / 1000000);
            continue;
        }
        const double shown = double(watch.shownAt) * 1e-6;
        std::printf("result %2ld MB: end to window shown %.1f ms, to first paint %.1f ms%s\n",
                    bytes / 1000000, shown, double(watch.paintedAt) * 1e-6,
                    bytes == 1000000 ? (shown < 500 ? "  (target < 500 ms)" : "  (target < 500 ms) MISSED")
                                     : "");
    }
    // Result files that must not be read whole: a gibibyte of holes, and one
    // that keeps growing while it is read.
    for (const char *kind : {"holes", "growing"}) {
        qputenv("BENCH_RESULT_KIND", kind);
        const double before = memoryMb("VmRSS:");
        resetPeakMemory();
        TickGap gaps;
        gaps.start();
        runToResult();
        gaps.stop();
        std::printf("result %-7s: end to window shown %.1f ms, longest 10 ms tick gap %.1f ms"
                    " (target < 500 ms), peak memory %+.1f MB (target < 60 MB)\n",
                    kind, double(watch.shownAt) * 1e-6, double(gaps.longestNs()) * 1e-6,
                    memoryMb("VmHWM:") - before);
    }
    qunsetenv("BENCH_RESULT_KIND");

    app.removeEventFilter(&watch);
    return 0;
}
