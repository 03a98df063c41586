// A burst of error output while ten "Run error" boxes wait unanswered: how
// long the window stops answering at worst, how much memory the process
// peaks at, how many boxes there are to answer, and whether every byte can
// be read in them. Run: build/bench/window/bench_errorburst [MB] (default 4).

#include "tcrellum.h"
#include "tickgap.h"
#include "windowtesting.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>

#include <cstdio>
#include <sys/resource.h>

namespace {

long peakKilobytes()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

QList<QMessageBox *> openBoxes()
{
    QList<QMessageBox *> boxes;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
            boxes << box;
    }
    return boxes;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const long megabytes = argc > 1 ? std::atol(argv[1]) : 4;
    const long bytes = megabytes * 1024 * 1024;

    QTemporaryDir flags;
    qputenv("BURST_FLAGS", QFile::encodeName(flags.path()));
    qputenv("BURST_BYTES", QByteArray::number(qlonglong(bytes)));

    auto *window = new tcrellum;
    window->show();
    window->findChild<QLineEdit *>(QStringLiteral("lineeditpath"))->setText(QStringLiteral(BURSTGEN_PATH));
    window->findChild<QLineEdit *>(QStringLiteral("lineeditout"))->setText(flags.path());
    auto *process = window->findChild<QProcess *>();

    // Every box's text (the details where it has them) is checked against
    // what was written, without a copy that would count as ours.
    qsizetype written = 0;      // by the boxes seen so far
    qsizetype checked = 0;
    bool allThere = true;
    const QString line = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde\n");
    QString messages;
    for (int i = 1; i <= 10; ++i)
        messages += QStringLiteral("message %1\n").arg(i);
    auto expectedAt = [&](qsizetype i) {
        return i < messages.size() ? messages.at(i) : line.at((i - messages.size()) % line.size());
    };
    const qsizetype total = messages.size() + bytes;
    int boxes = 0;
    int flagged = 0;
    bool ended = false;
    TickGap gaps;
    const long baseline = peakKilobytes();

    QObject::connect(process, &QProcess::finished, [&] { ended = true; });
    QTimer ticker;
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const QList<QMessageBox *> open = openBoxes();
        if (flagged < open.size() && flagged < 10) {
            ++flagged;
            QFile(flags.filePath(QStringLiteral("shown%1").arg(flagged))).open(QIODevice::WriteOnly);
        }
        // Each box is on top for a tick at least before the next comes; its
        // place in the written text is where the boxes before it ended.
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        if (!box->property("benchOffset").isValid()) {
            box->setProperty("benchOffset", qlonglong(written));
            written += wholeMessageSize(box);
            ++boxes;
        }
        // Once everything has come, answer the box on top when its details are full.
        if (!ended || !detailsComplete(box))
            return;
        qsizetype at = qsizetype(box->property("benchOffset").toLongLong());
        auto check = [&](QStringView text) {
            for (QChar c : text)
                allThere = allThere && at < total && c == expectedAt(at++);
            checked += text.size();
        };
        if (auto *details = box->findChild<QTextEdit *>()) {
            // Blocks are the lines of the plain text, without their line ends.
            for (QTextBlock b = details->document()->begin(); b.isValid(); b = b.next()) {
                check(b.text());
                if (b.next().isValid())
                    check(u"\n");
            }
        } else {
            check(box->text());
        }
        box->button(QMessageBox::Ok)->click();
    });

    gaps.start();
    ticker.start();
    window->findChild<QPushButton *>(QStringLiteral("pushok"))->click();
    QElapsedTimer limit;
    limit.start();
    while (!(ended && openBoxes().isEmpty()) && limit.elapsed() < 600000)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    ticker.stop();
    gaps.stop();
    const qint64 longestGap = gaps.longestNs();

    allThere = allThere && checked == total && written == total;

    std::printf("error burst of %ld MB while ten boxes wait:\n", megabytes);
    std::printf("  longest 10 ms tick gap: %.1f ms  (target <= 500 ms)%s\n", double(longestGap) * 1e-6,
                longestGap <= 500000000 ? "" : "  MISSED");
    std::printf("  peak memory: %.1f MB (%.1f MB before the run)  (target < 150 MB)%s\n",
                double(peakKilobytes()) / 1024.0, double(baseline) / 1024.0,
                peakKilobytes() < 150 * 1024 ? "" : "  MISSED");
    std::printf("  boxes answered: %d  (target <= 12)%s\n", boxes, boxes <= 12 ? "" : "  MISSED");
    std::printf("  every character in the boxes: %s (%lld of %lld)\n", allThere ? "yes" : "NO",
                qlonglong(checked), qlonglong(total));
    return 0;
}
