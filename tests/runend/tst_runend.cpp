/*
 * Runs the main window, tcrellum, end to end against a fake generator and checks what a user sees
 * during and after a run. Each row puts a script in the FAKEGEN_SCRIPT variable and clicks the run
 * button; the script writes chunks to stdout and stderr, writes or changes the result file under
 * the output dir, waits for files, exits or crashes. A ModalAnswerer records each message box the
 * window opens and answers it or leaves it open. The checks compare the progress bar's values, the
 * error boxes' texts and sizes, the result windows and the buttons. init gives each row a fresh
 * window and output dir, and cleanup removes them and requires that no top-level widget is left.
 */
#include "tcrellum.h"

#include "modalanswerer.h"
#include "windowtesting.h"

#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <thread>
#include <unistd.h>
#include <memory>
#include <sys/stat.h>
#include <sys/types.h>

namespace {

// Where the result file lies below the output dir.
const QString resultName = QStringLiteral("score/nus_top.out");

} // namespace

class tst_runend : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void progressBar_data();
    void progressBar();
    void errorText_data();
    void errorText();
    void errorBoxesBounded();
    void longErrorText_data();
    void longErrorText();
    void errorBurstWhileBoxesWait();
    void runEnd_data();
    void runEnd();
    void killed_data();
    void killed();
    void resultText_data();
    void resultText();
    void errorBoxBeforeEnd_data();
    void errorBoxBeforeEnd();
    void outputChangedDuringRun_data();
    void outputChangedDuringRun();
    void emptyOutputField();
    void resultWindowPerRun();

private:
    // A missing widget aborts the whole test run with qFatal instead of failing one row.
    template<typename T> T *child(const char *name)
    {
        T *w = window->findChild<T *>(QLatin1String(name));
        if (!w)
            qFatal("no widget %s", name);
        return w;
    }
    // Puts the output dir, in the form scriptPath gives it, in place of each %OUT, so a script can
    // name files in this row's dir.
    QString script(QString s) const { return s.replace(QLatin1String("%OUT"), scriptPath(outDir->path())); }
    QString resultPath() const { return outDir->filePath(resultName); }
    void writeFile(const QString &path, const QByteArray &bytes);
    void startRun(const QString &fakegenScript);
    bool isIdle();
    static bool fitsOnScreen(const ModalAnswerer::Seen &box);

    // Made in init and deleted in cleanup, so each row starts with a new window.
    tcrellum *window = nullptr;
    // The window's own QProcess, found among its children; the window deletes it.
    QProcess *process = nullptr;
    std::unique_ptr<QTemporaryDir> outDir;
    // Counts finished signals; a run has ended once the count goes up.
    std::unique_ptr<QSignalSpy> finishedSpy;
    // Opens the fifo row's named pipe for writing; joined through releasePipeWriter.
    std::thread pipeWriter;
    std::function<void()> releasePipeWriter;    // lets a writer still waiting go
};

void tst_runend::init()
{
    // Its name holds blanks, quotes and more, which every path must survive.
    outDir = std::make_unique<QTemporaryDir>(awkwardTempTemplate());
    QVERIFY(outDir->isValid());

    window = new tcrellum;
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // The run's process is taken from the window, so the spy sees the same finished signal the
    // window handles.
    process = window->findChild<QProcess *>();
    QVERIFY(process);
    finishedSpy = std::make_unique<QSignalSpy>(process, &QProcess::finished);

    // Points the window at the fake generator, which takes its script from FAKEGEN_SCRIPT.
    child<QLineEdit>("lineeditpath")->setText(QStringLiteral(FAKEGEN_PATH));
    child<QLineEdit>("lineeditout")->setText(outDir->path());
}

void tst_runend::cleanup()
{
    // Lets a writer still blocked in open go and joins it; assigning a new thread to pipeWriter,
    // or destroying it, while it is joinable calls std::terminate.
    if (releasePipeWriter) {
        releasePipeWriter();
        releasePipeWriter = nullptr;
    }
    finishedSpy.reset();
    delete window;
    window = nullptr;
    process = nullptr;
    // The window never deletes its result windows; anything else left open is a fault.
    qDeleteAll(resultWindows());
    // So a later row never runs a script it did not set.
    qunsetenv("FAKEGEN_SCRIPT");
    outDir.reset();
    QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty());
}

void tst_runend::writeFile(const QString &path, const QByteArray &bytes)
{
    // Makes missing parent folders first, so a path like score/nus_top.out can be written into a
    // fresh dir.
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), bytes.size());
}

void tst_runend::startRun(const QString &fakegenScript)
{
    // Set before the click, so the process the click starts finds the script.
    qputenv("FAKEGEN_SCRIPT", fakegenScript.toLocal8Bit());
    QTest::mouseClick(child<QPushButton>("pushok"), Qt::LeftButton);
}

bool tst_runend::isIdle()
{
    // Idle means the run button is enabled, pushcancel shown, and pushcancel_2, which killed()
    // clicks to stop a run, hidden.
    return child<QPushButton>("pushok")->isEnabled() && child<QPushButton>("pushcancel")->isVisible()
        && !child<QPushButton>("pushcancel_2")->isVisible();
}

// `unit` again and again, cut to `size` characters: what fakegen's errfill writes.
static QString repeated(const QString &unit, qsizetype size)
{
    QString s;
    // One unit more than size, as the loop can overshoot by up to one unit before the cut.
    s.reserve(size + unit.size());
    while (s.size() < size)
        s += unit;
    // repeated("abc\n", 84) gives 21 whole copies; a size that is no multiple of the unit cuts the
    // last copy.
    s.truncate(size);
    return s;
}

// Types `text` a key at a time; QTest::keyClicks takes ASCII only.
static void typeText(QWidget *w, const QString &text)
{
    // Each key carries its character as text, so any character the path holds arrives as typed.
    for (const QChar c : text)
        QTest::sendKeyEvent(QTest::Click, w, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

bool tst_runend::fitsOnScreen(const ModalAnswerer::Seen &box)
{
    const QSize screen = QGuiApplication::primaryScreen()->availableSize();
    // An invalid size counts as not fitting.
    return box.size.isValid() && box.size.width() <= screen.width()
        && box.size.height() <= screen.height();
}

void tst_runend::progressBar_data()
{
    QTest::addColumn<QStringList>("chunks");
    QTest::addColumn<QList<int>>("values");     // every value the bar takes, in order

    QTest::newRow("a number") << QStringList{"42"} << QList<int>{42};
    QTest::newRow("rising") << QStringList{"10", "55", "100"} << QList<int>{10, 55, 100};
    // valueChanged fires only on a change, so the repeated 42 adds no entry.
    QTest::newRow("equal value") << QStringList{"42", "42", "43"} << QList<int>{42, 43};
    // 101 and -1 leave the bar at 42 and add no entry.
    QTest::newRow("above range") << QStringList{"42", "101"} << QList<int>{42};
    QTest::newRow("below range") << QStringList{"42", "-1"} << QList<int>{42};
    // \n in a script is the fake's escape for a newline, so this chunk is "42" and a line feed,
    // which progressValue rejects as 0.
    QTest::newRow("line feed gives 0") << QStringList{"42", "42\\n"} << QList<int>{42, 0};
    QTest::newRow("garbage gives 0") << QStringList{"42", "4.2", "7"} << QList<int>{42, 0, 7};
}

void tst_runend::progressBar()
{
    QFETCH(QStringList, chunks);
    QFETCH(QList<int>, values);

    auto *bar = child<QProgressBar>("progressBar");
    QList<int> seen;
    connect(bar, &QProgressBar::valueChanged, this, [&](int v) { seen << v; });

    QStringList commands;
    for (const QString &c : chunks)
        commands << "out " + c << "sleep 50";   // each write its own chunk
    ModalAnswerer answerer;
    startRun(commands.join(';'));
    QTRY_COMPARE_WITH_TIMEOUT(finishedSpy->count(), 1, 10000);
    QVERIFY(isIdle());

    QCOMPARE(seen, values);
    // Waits, so a value that arrived late would still show in the final check.
    QTest::qWait(50);
    QCOMPARE(bar->value(), values.last());
    QVERIFY(answerer.seen().isEmpty());
}

void tst_runend::errorText_data()
{
    QTest::addColumn<QString>("chunk");
    QTest::addColumn<QString>("text");

    // Script escapes such as \xc3 become single bytes, so the box gets raw bytes, each shown as
    // one Latin-1 character.
    QTest::newRow("UTF-8 is not decoded")
        << "\\xc3\\xa9t\\xc3\\xa9" << QString("%1%2t%1%2").arg(QChar(0xC3), QChar(0xA9));
    QTest::newRow("Latin-1 byte") << "caf\\xe9" << "caf" + QString(QChar(0xE9));
    QTest::newRow("zero byte cuts") << "before\\x00after" << "before";
    // Even an empty message gets its own box.
    QTest::newRow("leading zero byte") << "\\x00after" << "";
    QTest::newRow("final line feed stays") << "no such file\\n" << "no such file\n";
}

void tst_runend::errorText()
{
    QFETCH(QString, chunk);
    QFETCH(QString, text);

    ModalAnswerer answerer;
    startRun("err " + chunk);
    QTRY_COMPARE_WITH_TIMEOUT(finishedSpy->count(), 1, 10000);

    QCOMPARE(answerer.seen().size(), 1);
    const ModalAnswerer::Seen box = answerer.seen().first();
    QCOMPARE(box.title, QStringLiteral("Run error"));
    QCOMPARE(box.text, text);
    QCOMPARE(box.icon, QMessageBox::Warning);
    QCOMPARE(box.buttons, QList<QMessageBox::StandardButton>{QMessageBox::Ok});
    QTRY_VERIFY(isIdle());
}

void tst_runend::errorBoxesBounded()
{
    // Error output faster than anyone answers: boxes stay open, stdout keeps moving the bar.
    QStringList commands;
    QString expected;
    // Lines run from m000 to m099; out i % 90 stays within 0 to 89, so the final out 97 gives a
    // value no earlier chunk did.
    for (int i = 0; i < 100; ++i) {
        const QString line = QString::asprintf("m%03d\n", i);
        expected += line;
        commands << "err " + QString(line).replace('\n', "\\n") << QString("out %1").arg(i % 90)
                 << "sleep 5";
    }
    commands << "sleep 50" << "out 97";

    // Boxes are left open at first; the timer below switches the answerer to Ok once it has
    // looked.
    ModalAnswerer answerer(QMessageBox::Ok, ModalAnswerer::Action::Leave);
    auto *bar = child<QProgressBar>("progressBar");

    // The open boxes' loops run inside each other, so the state while they are
    // open is looked at from a timer, which runs in the innermost loop.
    struct {
        // taken marks the one snapshot; ended and value are sampled on every tick until then, and
        // open, shown and idle keep -1 or false until it is taken.
        bool taken = false;
        bool ended = false;
        int value = -1;
        int open = -1;
        int shown = -1;
        bool idle = false;
    } whileOpen;
    QElapsedTimer clock;
    clock.start();
    QTimer look;
    look.setInterval(10);
    connect(&look, &QTimer::timeout, this, [&] {
        if (whileOpen.taken)
            return;
        whileOpen.ended = finishedSpy->count() == 1;
        whileOpen.value = bar->value();
        // Waits for the end of the run with the bar at 97, or gives up after 10 s, so the checks
        // below fail instead of the boxes staying open.
        if (!(whileOpen.ended && whileOpen.value == 97) && clock.elapsed() < 10000)
            return;
        whileOpen.taken = true;
        whileOpen.open = openMessageBoxes();
        whileOpen.shown = int(answerer.seen().size());
        whileOpen.idle = isIdle();
        // Now answer them, newest first, as each box waits inside the one below it.
        answerer.setButton(QMessageBox::Ok);
    });
    look.start();
    startRun(commands.join(';'));

    // Passes once the snapshot is taken and every box has been answered.
    QTRY_VERIFY_WITH_TIMEOUT(whileOpen.taken && openMessageBoxes() == 0, 20000);
    QVERIFY(whileOpen.ended);
    QCOMPARE(whileOpen.value, 97);
    // At most ten boxes are open at once, and all ten boxes shown so far were still open when the
    // run ended.
    QCOMPARE(whileOpen.open, 10);
    QCOMPARE(whileOpen.shown, 10);
    // The run's end is handled while the boxes wait: the buttons are already back to idle.
    QVERIFY(whileOpen.idle);

    QCOMPARE(answerer.mostOpen(), 10);
    const QStringList texts = answerer.wholeTexts(QStringLiteral("Run error"));
    QCOMPARE(texts.size(), answerer.seen().size());
    // The eleventh box holds everything that came while ten were open.
    QCOMPARE(texts.size(), 11);
    // More than one line: the last box gathered several messages.
    QVERIFY(texts.last().count('\n') > 1);
    // Joined in the order shown, the boxes give every line once and in order.
    QCOMPARE(texts.join(QString()), expected);
    QCOMPARE(bar->value(), 97);
    // No result window, since the script wrote no result file.
    QVERIFY(resultWindows().isEmpty());
}

void tst_runend::longErrorText_data()
{
    QTest::addColumn<int>("bytes");
    QTest::addColumn<QString>("unit");          // repeated to fill the chunk
    QTest::addColumn<bool>("whole");            // the box's own text is the whole chunk

    // 50 bytes of "line\n" are 10 lines, under both limits, so one box takes them whole.
    QTest::newRow("a few lines") << 5 * 10 << "line\\n" << true;
    QTest::newRow("20 lines") << 20 * 4 << "abc\\n" << true;
    // 21 lines of "abc\n", 84 bytes, pass the 20-line limit by one.
    QTest::newRow("21 lines") << 21 * 4 << "abc\\n" << false;
    QTest::newRow("64 KB of short lines") << 65536 << "message\\n" << false;
    // 65536 bytes with no newline, so only the character limit cuts.
    QTest::newRow("64 KB on one line") << 65536 << "x" << false;
    // A unit of 499 y and a newline is 500 characters, so 20000 bytes are 40 lines.
    QTest::newRow("long lines") << 20000 << QString(499, QLatin1Char('y')) + "\\n" << false;
    // Shown as markup, its start would lose its line breaks and tags.
    QTest::newRow("long, starting with a tag") << 30 * 12 << "<b>bold</b>\\n" << false;
}

void tst_runend::longErrorText()
{
    QFETCH(int, bytes);
    QFETCH(QString, unit);
    QFETCH(bool, whole);

    // The chunk the fake writes, with the script's \n turned into real newlines, to compare with
    // the joined boxes.
    const QString chunk = repeated(QString(unit).replace(QLatin1String("\\n"), QLatin1String("\n")), bytes);

    ModalAnswerer answerer;
    startRun(QString("errfill %1 %2").arg(bytes).arg(unit));
    QTRY_COMPARE_WITH_TIMEOUT(finishedSpy->count(), 1, 10000);
    QTRY_VERIFY(isIdle());

    // However the pipe splits the write, every box is bounded and together they hold it all.
    QVERIFY(!answerer.seen().isEmpty());
    for (const ModalAnswerer::Seen &box : answerer.seen()) {
        QCOMPARE(box.title, QStringLiteral("Run error"));
        QCOMPARE(box.icon, QMessageBox::Warning);
        QCOMPARE(box.buttons, QList<QMessageBox::StandardButton>{QMessageBox::Ok});
        QVERIFY2(fitsOnScreen(box), qPrintable(QString("%1x%2").arg(box.size.width()).arg(box.size.height())));
        // A little above the 2000 characters and 20 lines kept, leaving room for the blank line
        // and the line that says what is left.
        QVERIFY(box.text.size() < 2200);
        QVERIFY(box.text.count('\n') <= 22);
        // A whole message as the box takes it; the start of a long one literally.
        QCOMPARE(box.textFormat, box.details.isNull() ? Qt::AutoText : Qt::PlainText);
        if (!box.details.isNull()) {
            // The start of the chunk, then a blank line and the line that says what is left.
            const qsizetype marker = box.text.indexOf(QStringLiteral("\n\n[... "));
            QVERIFY(marker > 0);
            QVERIFY(box.details.startsWith(box.text.left(marker)));
            QVERIFY(box.text.contains(QStringLiteral("more characters")));
        }
    }
    // However the chunk was split, the boxes' whole texts joined give it back exactly once.
    QCOMPARE(answerer.wholeTexts(QStringLiteral("Run error")).join(QString()), chunk);
    if (whole) {
        // A whole message must come in one box, with its own text and no details.
        QCOMPARE(answerer.seen().size(), 1);
        QCOMPARE(answerer.seen().first().text, chunk);
        QVERIFY(answerer.seen().first().details.isNull());
    } else {
        QVERIFY(!answerer.seen().first().details.isNull());
    }
}

void tst_runend::errorBurstWhileBoxesWait()
{
    // Ten short messages, each waited for until its box shows, then 4 MB at once.
    QStringList commands;
    QString expected;
    for (int i = 1; i <= 10; ++i) {
        // Each waitfor holds the fake until the timer below creates shownN, which it does only
        // once N boxes are open, so each short message has its own box before the next is written.
        commands << QString("err m%1\\n").arg(i) << QString("waitfor %OUT/shown%1").arg(i);
        expected += QString("m%1\n").arg(i);
    }
    // 4 MB of numbered lines, so that slices of the details out of order show.
    const int lines = 65536;
    // 54 characters; with the 8-digit number, its blank and the newline each line is 64, so 65536
    // lines are 4194304 bytes.
    const QString unit = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef012345");
    commands << QString("errlines %1 %2").arg(lines).arg(unit);
    for (int i = 1; i <= lines; ++i)
        expected += QString::asprintf("%08d ", i) + unit + '\n';

    ModalAnswerer answerer(QMessageBox::Ok, ModalAnswerer::Action::Leave);
    int flagged = 0;
    int openAtEnd = -1;
    QTimer look;
    look.setInterval(10);
    connect(&look, &QTimer::timeout, this, [&] {
        const int open = openMessageBoxes();
        // One file per newly opened box, up to ten, numbered in the order the boxes opened.
        if (flagged < open && flagged < 10) {
            ++flagged;
            writeFile(outDir->filePath(QString("shown%1").arg(flagged)), QByteArray());
        }
        // Once the run has ended, records how many boxes were open and starts answering them.
        if (openAtEnd < 0 && finishedSpy->count() == 1) {
            openAtEnd = open;
            answerer.setButton(QMessageBox::Ok);
        }
    });
    look.start();
    // script() fills in %OUT, so the waitfor paths name files in this row's output dir.
    startRun(script(commands.join(';')));

    QTRY_VERIFY_WITH_TIMEOUT(openAtEnd >= 0 && openMessageBoxes() == 0, 40000);
    QTRY_VERIFY(isIdle());
    QCOMPARE(openAtEnd, 10);
    QCOMPARE(answerer.mostOpen(), 10);
    // At most 12 boxes for 10 messages and 4 MB: the burst, arriving while ten boxes were open, is
    // gathered into very few boxes.
    QVERIFY2(answerer.seen().size() <= 12, qPrintable(QString::number(answerer.seen().size())));
    for (const ModalAnswerer::Seen &box : answerer.seen())
        QVERIFY2(fitsOnScreen(box), qPrintable(QString("%1x%2").arg(box.size.width()).arg(box.size.height())));
    const QString all = answerer.wholeTexts(QStringLiteral("Run error")).join(QString());
    // Size is compared first for a readable failure; QVERIFY on the content keeps a failure from
    // printing two 4 MB strings.
    QCOMPARE(all.size(), expected.size());
    QVERIFY(all == expected);
}

void tst_runend::runEnd_data()
{
    QTest::addColumn<QString>("fakegenScript");
    QTest::addColumn<QString>("atResult");      // what stands at the result path beforehand
    QTest::addColumn<QStringList>("boxTexts");
    QTest::addColumn<QString>("result");        // null: no result window

    // \s in a script is the fake's escape for a blank, so this writes "top schemes" and a newline
    // to the result file.
    const QString writeResult = "file %OUT/" + resultName + " top\\sschemes\\n;";
    QTest::newRow("exit 0") << writeResult + "exit 0" << "" << QStringList() << "top schemes\n";
    // A nonzero exit code still shows the result, with no box.
    QTest::newRow("exit 3") << writeResult + "exit 3" << "" << QStringList() << "top schemes\n";
    // A crash gives one "Run terminated" box and no result window, though the file was written.
    QTest::newRow("crash") << writeResult + "crash" << "" << QStringList{"Run terminated"}
                           << QString();
    QTest::newRow("no result file") << "exit 0" << "" << QStringList() << QString();
    QTest::newRow("no result file, exit 1") << "exit 1" << "" << QStringList() << QString();
    // These rows put no regular file at the result path and expect neither a window nor a box.
    QTest::newRow("directory at result") << "exit 0" << "directory" << QStringList() << QString();
    QTest::newRow("named pipe at result") << "exit 0" << "fifo" << QStringList() << QString();
    QTest::newRow("link to a device") << "exit 0" << "/dev/zero" << QStringList() << QString();
    // A symlink to a regular file is followed: the run rewrites the target, and the window shows
    // the new bytes.
    QTest::newRow("link to a file") << "file %OUT/elsewhere linked\\n" << "linked" << QStringList()
                                    << "linked\n";
    // A result that an earlier run left, and this run did not write, is not this run's.
    QTest::newRow("earlier result, nothing written") << "exit 0" << "earlier" << QStringList()
                                                     << QString();
    QTest::newRow("earlier result, run refused")
        << "err dtolvan7:\\sbad\\sDTOLVAN7_THREADS\\n;exit 2" << "earlier"
        << QStringList{"dtolvan7: bad DTOLVAN7_THREADS\n"} << QString();
    // Appending changes the size, so the file counts as this run's and is shown whole, earlier
    // line included.
    QTest::newRow("earlier result, added to") << "append %OUT/" + resultName + " more\\n" << "earlier"
                                              << QStringList() << "earlier\nmore\n";
    // The same bytes, written again, must still count as this run's result.
    QTest::newRow("earlier result, written again with the same bytes")
        << "replace %OUT/" + resultName + " earlier\\n" << "earlier" << QStringList() << "earlier\n";
}

void tst_runend::runEnd()
{
    QFETCH(QString, fakegenScript);
    QFETCH(QString, atResult);
    QFETCH(QStringList, boxTexts);
    QFETCH(QString, result);

    // score/ is made beforehand, so each setup below can put its kind of entry at the result path.
    QVERIFY(QDir().mkpath(QFileInfo(resultPath()).path()));
    if (atResult == QLatin1String("directory")) {
        QVERIFY(QDir().mkpath(resultPath()));
    } else if (atResult == QLatin1String("fifo")) {
        const QByteArray fifo = QFile::encodeName(resultPath());
        QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
        // A writer that comes as soon as anyone opens the pipe: a window that
        // opened it would then read an empty file and show it, not hang.
        pipeWriter = std::thread([fifo] { ::close(::open(fifo.constData(), O_WRONLY)); });
        // Opening the pipe for reading without blocking lets the writer's open return, so the join
        // cannot hang; cleanup calls this.
        releasePipeWriter = [this, fifo] {
            ::close(::open(fifo.constData(), O_RDONLY | O_NONBLOCK));
            pipeWriter.join();
        };
    } else if (atResult == QLatin1String("linked")) {
        writeFile(outDir->filePath(QStringLiteral("elsewhere")), "old\n");
        QVERIFY(QFile::link(outDir->filePath(QStringLiteral("elsewhere")), resultPath()));
    } else if (atResult == QLatin1String("earlier")) {
        writeFile(resultPath(), "earlier\n");
    } else if (!atResult.isEmpty()) {
        // Any other value is a path to link to, here /dev/zero.
        QVERIFY(QFile::link(atResult, resultPath()));
    }

    ModalAnswerer answerer;
    startRun(script(fakegenScript));
    QTRY_COMPARE_WITH_TIMEOUT(finishedSpy->count(), 1, 10000);

    // texts lists only boxes with this title; comparing seen's size as well rules out boxes with
    // any other title.
    QCOMPARE(answerer.texts(QStringLiteral("Run error")), boxTexts);
    QCOMPARE(answerer.seen().size(), boxTexts.size());
    QVERIFY(isIdle());

    const QList<QTextBrowser *> windows = resultWindows();
    auto *doneLabel = child<QLabel>("done_label");
    if (result.isNull()) {
        QVERIFY(windows.isEmpty());
        QVERIFY(!doneLabel->isVisible());
    } else {
        QCOMPARE(windows.size(), 1);
        QTextBrowser *w = windows.first();
        QVERIFY(w->isVisible());
        // A top-level window with no parent, shown on its own.
        QVERIFY(!w->parentWidget());
        QVERIFY(w->isReadOnly());
        QCOMPARE(w->toPlainText(), result);
        QVERIFY(doneLabel->isVisible());
    }
}

void tst_runend::killed_data()
{
    QTest::addColumn<bool>("stopButton");
    QTest::newRow("Stop") << true;
    QTest::newRow("external SIGTERM") << false;
}

void tst_runend::killed()
{
    QFETCH(bool, stopButton);

    ModalAnswerer answerer;
    auto *bar = child<QProgressBar>("progressBar");
    // The fake writes a result, reports 5, then waits on a file nobody makes, so it runs until
    // stopped.
    startRun(script("file %OUT/" + resultName + " finished\\searly;out 5;waitfor %OUT/never"));
    QTRY_COMPARE_WITH_TIMEOUT(bar->value(), 5, 10000);
    QVERIFY(QFile::exists(resultPath()));
    auto *stop = child<QPushButton>("pushcancel_2");
    QVERIFY(stop->isVisible());

    if (stopButton) {
        QTest::mouseClick(stop, Qt::LeftButton);
    } else {
        // The signal comes from outside the window, which must still treat the run as terminated.
        const qint64 pid = process->processId();
        QVERIFY(pid > 0);
        QCOMPARE(::kill(pid_t(pid), SIGTERM), 0);
    }
    QTRY_COMPARE_WITH_TIMEOUT(finishedSpy->count(), 1, 10000);

    QCOMPARE(answerer.seen().size(), 1);
    QCOMPARE(answerer.seen().first().title, QStringLiteral("Run error"));
    // Both ways of stopping give the same box.
    QCOMPARE(answerer.seen().first().text, QStringLiteral("Run terminated"));
    // The result file written before the stop is not shown.
    QVERIFY(resultWindows().isEmpty());
    QVERIFY(!child<QLabel>("done_label")->isVisible());
    QVERIFY(isIdle());
    // The bar keeps the last value it had.
    QCOMPARE(bar->value(), 5);
}

void tst_runend::resultText_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("plain");
    QTest::addColumn<QString>("htmlHas");

    QTest::newRow("CR LF") << QByteArray("a\r\nb\r\n") << "a\nb\n" << QString();
    QTest::newRow("lone CR") << QByteArray("a\rb") << "ab" << QString();
    QTest::newRow("zero byte cuts") << QByteArray("kept\0lost", 9) << "kept" << QString();
    QTest::newRow("Latin-1 byte") << QByteArray("\xe9t\xe9") << QString("%1t%1").arg(QChar(0xE9))
                                  << QString();
    // A result whose first line is markup is shown as rich text: the plain text loses the tags and
    // the HTML carries the bold styling.
    QTest::newRow("HTML is rendered") << QByteArray("<b>bold</b>") << "bold" << "font-weight";
    // Markup that comes only after the first line stays plain text.
    QTest::newRow("tag after first line is text")
        << QByteArray("x\n<b>y</b>") << "x\n<b>y</b>" << QString();
    QTest::newRow("numbers") << QByteArray("1 0 1 1\n0.93 12\n") << "1 0 1 1\n0.93 12\n" << QString();
    QTest::newRow("words") << QByteArray("best scheme\tscore\n") << "best scheme\tscore\n"
                           << QString();
    // An empty result file still opens a window.
    QTest::newRow("empty file") << QByteArray() << "" << QString();
}

void tst_runend::resultText()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, plain);
    QFETCH(QString, htmlHas);

    // Every byte goes in as a \xNN escape, so zero bytes, CRs and markup reach the file unchanged.
    QString bytes;
    for (const char c : content)
        bytes += QString::asprintf("\\x%02x", uchar(c));
    ModalAnswerer answerer;
    startRun(script("file %OUT/" + resultName + ' ' + bytes));
    QTRY_COMPARE_WITH_TIMEOUT(finishedSpy->count(), 1, 10000);
    QVERIFY(answerer.seen().isEmpty());

    const QList<QTextBrowser *> windows = resultWindows();
    QCOMPARE(windows.size(), 1);
    QVERIFY(windows.first()->isVisible());
    QCOMPARE(windows.first()->toPlainText(), plain);
    if (!htmlHas.isEmpty())
        QVERIFY(windows.first()->toHtml().contains(htmlHas));
    QVERIFY(child<QLabel>("done_label")->isVisible());
}

void tst_runend::errorBoxBeforeEnd_data()
{
    QTest::addColumn<QString>("end");
    QTest::addColumn<QStringList>("boxTexts");
    QTest::addColumn<int>("results");

    QTest::newRow("normal exit") << "exit 0" << QStringList{"last words\n"} << 1;
    // After a crash the stderr box comes first, then the termination box.
    QTest::newRow("crash") << "crash" << QStringList{"last words\n", "Run terminated"} << 0;
}

void tst_runend::errorBoxBeforeEnd()
{
    QFETCH(QString, end);
    QFETCH(QStringList, boxTexts);
    QFETCH(int, results);

    ModalAnswerer answerer;
    startRun(script("file %OUT/" + resultName + " r;out 50;err last\\swords\\n;" + end));
    QTRY_COMPARE_WITH_TIMEOUT(finishedSpy->count(), 1, 10000);

    QCOMPARE(answerer.texts(QStringLiteral("Run error")), boxTexts);
    QCOMPARE(answerer.seen().first().resultWindows, 0);
    QCOMPARE(resultWindows().size(), results);
    // The out 50 before the error still reaches the bar.
    QCOMPARE(child<QProgressBar>("progressBar")->value(), 50);
    QVERIFY(isIdle());
}

void tst_runend::outputChangedDuringRun_data()
{
    QTest::addColumn<QString>("written");       // what the run writes as its result; null: nothing
    QTest::addColumn<bool>("earlierHere");      // an earlier result stands in the run's folder
    QTest::addColumn<QString>("newFolder");     // what the field is changed to
    QTest::addColumn<QString>("result");        // null: no result window

    QTest::newRow("to a folder with an old result") << "this run" << false << "old result"
                                                    << "this run";
    QTest::newRow("to an empty folder") << "this run" << false << "empty" << "this run";
    QTest::newRow("to a folder that is not there") << "this run" << false << "missing"
                                                   << "this run";
    // An earlier result that nothing rewrites is not shown, even after the field moves away from
    // its folder.
    QTest::newRow("away from an old result, nothing written") << QString() << true << "empty"
                                                               << QString();
}

void tst_runend::outputChangedDuringRun()
{
    QFETCH(QString, written);
    QFETCH(bool, earlierHere);
    QFETCH(QString, newFolder);
    QFETCH(QString, result);

    QTemporaryDir other(awkwardTempTemplate());
    QVERIFY(other.isValid());
    // missing names a folder inside the temporary dir that is never made.
    const QString otherPath = newFolder == QLatin1String("missing")
        ? other.filePath(QStringLiteral("not there")) : other.path();
    if (newFolder == QLatin1String("old result"))
        writeFile(other.filePath(resultName), "old");
    if (earlierHere)
        writeFile(resultPath(), "earlier");

    // The generator writes into the folder it was given, whatever the field says meanwhile.
    QString commands = QStringLiteral("waitfor %OUT/go");
    // The run first waits for go, which is written only after the field has been changed.
    if (!written.isNull())
        commands += ";file %OUT/" + resultName + ' ' + QString(written).replace(' ', "\\s");
    ModalAnswerer answerer;
    startRun(script(commands));
    // The Stop button shows once the run has started.
    QTRY_VERIFY_WITH_TIMEOUT(child<QPushButton>("pushcancel_2")->isVisible(), 10000);

    auto *out = child<QLineEdit>("lineeditout");
    QTest::mouseClick(out, Qt::LeftButton);
    // Ctrl+A selects the old text, so typing replaces it.
    QTest::keyClick(out, Qt::Key_A, Qt::ControlModifier);
    typeText(out, otherPath);
    QCOMPARE(out->text(), otherPath);
    // Lets the run go on, now that the field holds otherPath.
    writeFile(outDir->filePath(QStringLiteral("go")), QByteArray());
    QTRY_COMPARE_WITH_TIMEOUT(finishedSpy->count(), 1, 10000);

    QVERIFY(answerer.seen().isEmpty());
    QVERIFY(isIdle());
    const QList<QTextBrowser *> windows = resultWindows();
    if (result.isNull()) {
        QVERIFY(windows.isEmpty());
        QVERIFY(!child<QLabel>("done_label")->isVisible());
    } else {
        QCOMPARE(windows.size(), 1);
        QCOMPARE(windows.first()->toPlainText(), result);
        QVERIFY(child<QLabel>("done_label")->isVisible());
    }
}

void tst_runend::emptyOutputField()
{
    // With no output directory the generator writes into its working
    // directory, which it shares with us; the root's score/ must not be read.
    QTemporaryDir work;
    QTemporaryDir bin;
    QVERIFY(work.isValid() && bin.isValid());
    // bin holds the fake as dtolvan7 and goes first on PATH, so that name resolves to the fake.
    QVERIFY(QFile::link(QStringLiteral(FAKEGEN_PATH), bin.filePath(QStringLiteral("dtolvan7"))));

    const QString oldCurrent = QDir::currentPath();
    // Restores the working directory even when a check returns early.
    const auto restore = qScopeGuard([&] { QDir::setCurrent(oldCurrent); });
    QVERIFY(QDir::setCurrent(work.path()));
    ScopedEnv searchPath("PATH", searchPathWithFirst(bin.path()));

    child<QLineEdit>("lineeditout")->clear();
    ModalAnswerer answerer(QMessageBox::Ok);
    startRun("file " + resultName + " from\\sthe\\sworking\\sdirectory");
    QTRY_COMPARE_WITH_TIMEOUT(finishedSpy->count(), 1, 10000);

    // Only one box, titled Warning, opens during this run.
    QCOMPARE(answerer.titles(), QStringList{"Warning"});
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    // The fake wrote into the working directory it shares with this process, and that file is what
    // the window shows.
    QVERIFY(QFile::exists(work.filePath(resultName)));
    const QList<QTextBrowser *> windows = resultWindows();
    QCOMPARE(windows.size(), 1);
    QCOMPARE(windows.first()->toPlainText(), QStringLiteral("from the working directory"));
    QVERIFY(child<QLabel>("done_label")->isVisible());
}

void tst_runend::resultWindowPerRun()
{
    ModalAnswerer answerer;
    for (int run = 1; run <= 3; ++run) {
        startRun(script(QString("file %OUT/%1 run\\s%2").arg(resultName).arg(run)));
        QTRY_COMPARE_WITH_TIMEOUT(finishedSpy->count(), run, 10000);
        QTRY_VERIFY(isIdle());
    }
    QList<QTextBrowser *> windows = resultWindows();
    QCOMPARE(windows.size(), 3);
    QStringList texts;
    for (QTextBrowser *w : windows) {
        QVERIFY(w->isVisible());
        texts << w->toPlainText();
    }
    // Sorted, so the order resultWindows() returns them in does not matter.
    texts.sort();
    QCOMPARE(texts, (QStringList{"run 1", "run 2", "run 3"}));

    // Closing a result window hides it but keeps it: all three are still found, two of them
    // visible.
    windows.first()->close();
    windows = resultWindows();
    QCOMPARE(windows.size(), 3);
    int visible = 0;
    for (QTextBrowser *w : windows)
        visible += w->isVisible() ? 1 : 0;
    QCOMPARE(visible, 2);
    QVERIFY(answerer.seen().isEmpty());
}

// QTEST_MAIN makes the QApplication the window needs.
QTEST_MAIN(tst_runend)
#include "tst_runend.moc"
