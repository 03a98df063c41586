/*
 * Runs the main window against the real generator and checks a full run made with the form's
 * defaults. PATH is changed so that the bare name in the path field resolves to the built
 * generator. The test fills in only the output directory and clicks OK. It then waits until the
 * window's own QProcess finishes or a message box appears. Success means no box was seen, the
 * process exited normally with status 0, a visible result window shows the listing and seed, the
 * idle widgets are back, and the scored file exists under the output directory.
 */
#include "modalanswerer.h"
#include "windowtesting.h"
#include "tcrellum.h"

#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>

#include <memory>

// The whole road with the real generator: the form's defaults, found as
// "dtolvan7" on the search path, and an output directory.
class tst_EndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void defaultsGiveARankedResult();
};

void tst_EndToEnd::cleanup()
{
    deleteTopLevelWindows();
    // Retried, so that deletions still pending run before the next test begins.
    QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty());
}

// Returns the first visible window among resultWindows(), or nullptr if none is shown, so a hidden
// leftover window never passes the check.
static QTextBrowser *visibleResultWindow()
{
    for (QTextBrowser *browser : resultWindows()) {
        if (browser->isVisible())
            return browser;
    }
    return nullptr;
}

void tst_EndToEnd::defaultsGiveARankedResult()
{
    // The directory of the built binary goes first on PATH, so the form's default "dtolvan7" is
    // found there before any other copy.
    ScopedEnv searchPath("PATH", searchPathWithFirst(QFileInfo(QStringLiteral(DTOLVAN7_PATH)).absolutePath()));
    QTemporaryDir out;
    QVERIFY(out.isValid());
    ModalAnswerer answerer;     // any box at all fails the test below

    auto *window = new tcrellum;
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QCOMPARE(window->findChild<QLineEdit *>("lineeditpath")->text(), QStringLiteral("dtolvan7"));
    window->findChild<QLineEdit *>("lineeditout")->setText(out.path());

    auto *process = window->findChild<QProcess *>();
    QVERIFY(process);
    // The spy is attached before the click, so a process that finishes very quickly is still
    // counted.
    QSignalSpy finished(process, &QProcess::finished);
    QTest::mouseClick(window->findChild<QPushButton *>("pushok"), Qt::LeftButton);

    // A run that goes wrong ends or says so at once: wait for either, not for the window.
    QTRY_VERIFY_WITH_TIMEOUT(finished.count() == 1 || !answerer.seen().isEmpty(), 15000);
    // On failure the message gives every box title and the first box's text.
    QVERIFY2(answerer.seen().isEmpty(), qPrintable(answerer.titles().join(", ") + ": "
                                                   + (answerer.seen().isEmpty() ? QString() : answerer.seen().first().text)));
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(process->exitCode(), 0);
    QVERIFY(visibleResultWindow());

    const QString result = visibleResultWindow()->toPlainText();
    // Only the first 2000 characters go into a failure message, which keeps a long result
    // readable.
    QVERIFY2(result.contains(QStringLiteral("nuslists/nuslist_")), qPrintable(result.left(2000)));
    QVERIFY(result.contains(QStringLiteral("seed ")));
    QVERIFY(window->findChild<QLabel *>("done_label")->isVisible());
    QCOMPARE(window->findChild<QProgressBar *>("progressBar")->value(), 100);
    QVERIFY(window->findChild<QPushButton *>("pushok")->isEnabled());
    QVERIFY(QFileInfo::exists(out.filePath(QStringLiteral("score/nus_top.out"))));
}

QTEST_MAIN(tst_EndToEnd)
#include "tst_endtoend.moc"
