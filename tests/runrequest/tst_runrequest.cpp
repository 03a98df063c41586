/*
 * Drives the tcrellum window end to end against the scripted generator at FAKEGEN_PATH, checking
 * that a click on OK turns the form into the generator's argument list, or into the right warning
 * box, and that the buttons and labels follow the run's state. Each test gets a fresh window and
 * temporary folder from init; the environment variable FAKEGEN_SCRIPT tells the generator what to
 * do, for example write its arguments to a file. The tests then read those files back to see what
 * really ran. ModalAnswerer records and answers every modal box a test raises, so expectOneBox can
 * check title, text, icon and buttons.
 */
#include "tcrellum.h"

#include "germanlocale.h"
#include "modalanswerer.h"
#include "windowtesting.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>
#include <optional>

// QFETCH and addColumn need the action enum registered as a metatype to use it as a data column in
// defaultPathsQuestion.
Q_DECLARE_METATYPE(ModalAnswerer::Action)

namespace {

using Buttons = QList<QMessageBox::StandardButton>;

// Runs a checking helper and stops the test at its first failure.
#define CHECK(...) \
    do { \
        __VA_ARGS__; \
        if (QTest::currentTestFailed()) \
            return; \
    } while (false)

// The generator's arguments for an untouched form. When the output field is filled, its text
// follows as one more argument; with default paths nothing is appended. Index 7 is the observed
// frequency, whose form default is 81, as decimalCommaLocale shows.
const QStringList defaultArgs = {
    "0.6", "256", "1", "50", "1", "0", "0", "81", "1", "60", "1", "0", "100", "0",
};

// Every "Failed to run" box text starts with this; startFailure compares the rest with
// QProcess::errorString().
const QString failurePrefix = QStringLiteral("Failure in dtolvan7 run:\n");


// What the generator got, from fakegen's "args" file.
QStringList recordedArgs(const QString &file)
{
    // A missing file gives a one-item marker list, so a QCOMPARE failure prints something readable
    // instead of an empty list.
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return {QStringLiteral("<no args recorded>")};
    QStringList args;
    // Splitting "a\0b\0" on zero bytes gives "a", "b" and a trailing "", so the last element is
    // always an empty leftover.
    for (const QByteArray &arg : f.readAll().split('\0'))
        args << QFile::decodeName(arg);
    args.removeLast();      // every argument ends with a zero byte
    return args;
}

// Takes the list by value and sorts the copy, so box buttons compare without regard to the order
// the box lists them in.
Buttons sorted(Buttons buttons)
{
    std::sort(buttons.begin(), buttons.end());
    return buttons;
}

} // namespace

// Each test slot gets a fresh tcrellum from init(), and the pointers below are looked up by object
// name in makeWindow(). They belong to the window and are valid only until cleanup() deletes it.
class tst_RunRequest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void valuesReachGenerator_data();
    void valuesReachGenerator();
    void fieldsReachGenerator_data();
    void fieldsReachGenerator();
    void defaultPathsFromSearchPath();
    void decimalCommaLocale();
    void refusedValues_data();
    void refusedValues();
    void defaultPathsQuestion_data();
    void defaultPathsQuestion();
    void startFailure_data();
    void startFailure();
    void runningState();
    void stop_data();
    void stop();
    void stopWithoutGenerator();
    void okTwiceBeforeStarted();

private:
    void makeWindow();
    QString tmpPath(const QString &name = QString()) const;
    QString inTmp(QString text) const;
    QByteArray searchPathWithGenerator();
    void setScript(const QString &script);
    bool clickOkAndWaitForEnd();
    void expectOneBox(const ModalAnswerer &answerer, const QString &title, const QString &text,
                      const Buttons &buttons);
    void expectNothingStarted();
    void expectIdle();

    // m_savedCurrent and m_cwd live for the whole test case; m_tmp is replaced before each test,
    // so no file left by one test can satisfy another test's checks.
    QString m_savedCurrent;
    std::unique_ptr<QTemporaryDir> m_cwd;
    std::unique_ptr<QTemporaryDir> m_tmp;

    // QPointer becomes null if the window is destroyed elsewhere, so cleanup's "window &&" check
    // and the delete in makeWindow stay harmless after that.
    QPointer<tcrellum> window;
    QPushButton *ok = nullptr;
    QPushButton *cancel = nullptr;
    QPushButton *stopButton = nullptr;
    QLineEdit *pathEdit = nullptr;
    QLineEdit *outEdit = nullptr;
    QProgressBar *bar = nullptr;
    QDoubleSpinBox *nus = nullptr;
    QSpinBox *td = nullptr;
    QDoubleSpinBox *t2 = nullptr;
    QDoubleSpinBox *sw = nullptr;
    QDoubleSpinBox *obsFreq = nullptr;
    QCheckBox *constantTime = nullptr;
    QSpinBox *schemes = nullptr;
    QSpinBox *seed = nullptr;
    QLabel *doneLabel = nullptr;
    // Looked up by type only, so it is the first QProcess child of the window.
    QProcess *process = nullptr;
};

void tst_RunRequest::initTestCase()
{
    // Every test runs this program, so the whole case stops here if it is missing.
    QVERIFY(QFile::exists(QStringLiteral(FAKEGEN_PATH)));
    // Runs without an output dir look for their result in the current
    // directory; an empty one of our own keeps stray results out.
    m_savedCurrent = QDir::currentPath();
    m_cwd = std::make_unique<QTemporaryDir>();
    QVERIFY(m_cwd->isValid());
    QVERIFY(QDir::setCurrent(m_cwd->path()));
}

void tst_RunRequest::cleanupTestCase()
{
    // The current directory goes back before the temporary one is removed, so the process never
    // sits in a deleted directory.
    QDir::setCurrent(m_savedCurrent);
    m_cwd.reset();
}

void tst_RunRequest::init()
{
    m_tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_tmp->isValid());
    makeWindow();
}

void tst_RunRequest::cleanup()
{
    // A generator still running at test end is killed first, because the window shows a box when
    // its process ends; the answerer dismisses it so cleanup cannot block.
    if (window && process && process->state() != QProcess::NotRunning) {
        ModalAnswerer answerer;     // the "Run terminated" box
        process->kill();
        QTRY_COMPARE_WITH_TIMEOUT(process->state(), QProcess::NotRunning, 10000);
    }
    delete window;
    // Boxes or other top-level widgets left by a test are deleted, and QTRY_VERIFY waits until
    // none remain, so the next test starts with nothing on screen.
    deleteTopLevelWindows();
    QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty());

    // Unset so a script from this test does not reach a generator started by the next test.
    qunsetenv("FAKEGEN_SCRIPT");
    m_tmp.reset();
}

void tst_RunRequest::makeWindow()
{
    // init already made a window; decimalCommaLocale calls this again after switching the locale,
    // so the old one must go first.
    delete window;
    window = new tcrellum;
    ok = window->findChild<QPushButton *>("pushok");
    cancel = window->findChild<QPushButton *>("pushcancel");
    stopButton = window->findChild<QPushButton *>("pushcancel_2");
    pathEdit = window->findChild<QLineEdit *>("lineeditpath");
    outEdit = window->findChild<QLineEdit *>("lineeditout");
    bar = window->findChild<QProgressBar *>("progressBar");
    nus = window->findChild<QDoubleSpinBox *>("doublespinnus");
    td = window->findChild<QSpinBox *>("spintd1");
    t2 = window->findChild<QDoubleSpinBox *>("doublespint2");
    sw = window->findChild<QDoubleSpinBox *>("doublespinsw");
    obsFreq = window->findChild<QDoubleSpinBox *>("doublespinfield");
    constantTime = window->findChild<QCheckBox *>("checkct1");
    schemes = window->findChild<QSpinBox *>("spinBox_niter");
    seed = window->findChild<QSpinBox *>("spinBox_seed");
    doneLabel = window->findChild<QLabel *>("done_label");
    process = window->findChild<QProcess *>();
    // On a missing widget QVERIFY returns from this helper only, but the test is still marked
    // failed.
    QVERIFY(ok && cancel && stopButton && pathEdit && outEdit && bar && nus && td && t2 && sw
            && obsFreq && constantTime && schemes && seed && doneLabel && process);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
}

QString tst_RunRequest::tmpPath(const QString &name) const
{
    // An empty name gives the folder itself, which inTmp uses for "%1".
    return name.isEmpty() ? m_tmp->path() : m_tmp->filePath(name);
}

// Puts the test's folder where the text says %1.
QString tst_RunRequest::inTmp(QString text) const
{
    // Every "%1" is replaced; the text is taken by value, so the caller's string is left
    // untouched.
    return text.replace(QStringLiteral("%1"), tmpPath());
}

// A search path whose first folder holds "dtolvan7", the scripted generator.
QByteArray tst_RunRequest::searchPathWithGenerator()
{
    // On a failed link only a warning is printed; the test then fails later when the name cannot
    // be found.
    QDir().mkpath(tmpPath("bin"));
    if (!QFile::link(QStringLiteral(FAKEGEN_PATH), tmpPath("bin/dtolvan7")))
        qWarning("cannot link dtolvan7");
    return searchPathWithFirst(tmpPath("bin"));
}

// The child inherits our environment, so the script goes there, the folder
// escaped so that the script takes it whole.
void tst_RunRequest::setScript(const QString &script)
{
    QString text = script;
    // Must run before OK is clicked, since the child takes the environment at start.
    qputenv("FAKEGEN_SCRIPT", text.replace(QStringLiteral("%1"), scriptPath(tmpPath())).toUtf8());
}

bool tst_RunRequest::clickOkAndWaitForEnd()
{
    // The spy is made before the click; the count is checked before waiting in case the process
    // already finished. Returns false after 10 s without an end.
    QSignalSpy finished(process, &QProcess::finished);
    QTest::mouseClick(ok, Qt::LeftButton);
    return finished.count() > 0 || finished.wait(10000);
}

void tst_RunRequest::expectOneBox(const ModalAnswerer &answerer, const QString &title,
                                  const QString &text, const Buttons &buttons)
{
    // Exactly one box: a second box, even with the right text, fails the test.
    QCOMPARE(answerer.seen().size(), 1);
    const ModalAnswerer::Seen &box = answerer.seen().first();
    QCOMPARE(box.className, QStringLiteral("QMessageBox"));
    QCOMPARE(box.title, title);
    QCOMPARE(box.text, text);
    // All the boxes checked through this helper are warnings; the start-failure box is checked
    // separately.
    QCOMPARE(box.icon, QMessageBox::Warning);
    QCOMPARE(sorted(box.buttons), sorted(buttons));
}

void tst_RunRequest::expectNothingStarted()
{
    // Waits 150 ms for a late start; no "args" file also shows the generator never ran.
    QCOMPARE(process->state(), QProcess::NotRunning);
    QSignalSpy started(process, &QProcess::started);
    QVERIFY(!started.wait(150));
    QVERIFY(!QFile::exists(tmpPath("args")));
}

void tst_RunRequest::expectIdle()
{
    // The idle state; runningState checks the opposite while a run is in progress.
    QVERIFY(ok->isEnabled());
    QVERIFY(cancel->isVisible());
    QVERIFY(stopButton->isHidden());
}

void tst_RunRequest::valuesReachGenerator_data()
{
    QTest::addColumn<double>("nusValue");
    QTest::addColumn<int>("tdValue");
    QTest::addColumn<double>("t2Value");
    QTest::addColumn<double>("obsFreqValue");
    QTest::addColumn<double>("swValue");
    QTest::addColumn<bool>("ticked");
    QTest::addColumn<int>("schemesValue");
    QTest::addColumn<int>("seedValue");
    QTest::addColumn<QStringList>("expected");

    // The form's own defaults, so this row yields exactly defaultArgs.
    QTest::newRow("form defaults") << 0.6 << 256 << 50.0 << 81.0 << 60.0 << false << 100 << 0
                                   << defaultArgs;
    // Past the form's limits: the spin boxes hold their maxima.
    QTest::newRow("beyond the largest")
        << 5.0 << 100000 << 1000.0 << 100000.0 << 1000.0 << true << 1000000000 << 2000000000
        << QStringList{"1", "9999", "1", "99.99", "1", "1", "0", "999.99", "1", "99.99", "1",
                       "999999999", "100000", "0"};
    // 0.01 is the smallest value passed through here; refusedValues shows nus 0.004 refused.
    QTest::newRow("smallest that pass")
        << 0.01 << 1 << 0.01 << 0.01 << 0.01 << false << 1 << 0
        << QStringList{"0.01", "1", "1", "0.01", "1", "0", "0", "0.01", "1", "0.01", "1",
                       "0", "1", "0"};
    // A nus under 0.1 keeps both decimals, so 0.05 passes as "0.05".
    QTest::newRow("nus 0.05") << 0.05 << 256 << 50.0 << 81.0 << 60.0 << false << 100 << 0
                              << QStringList{"0.05", "256", "1", "50", "1", "0", "0", "81", "1",
                                             "60", "1", "0", "100", "0"};
}

void tst_RunRequest::valuesReachGenerator()
{
    QFETCH(double, nusValue);
    QFETCH(int, tdValue);
    QFETCH(double, t2Value);
    QFETCH(double, obsFreqValue);
    QFETCH(double, swValue);
    QFETCH(bool, ticked);
    QFETCH(int, schemesValue);
    QFETCH(int, seedValue);
    QFETCH(QStringList, expected);

    nus->setValue(nusValue);
    td->setValue(tdValue);
    t2->setValue(t2Value);
    obsFreq->setValue(obsFreqValue);
    sw->setValue(swValue);
    // Clicked rather than set, to go through the user path; the box starts unchecked, so one click
    // ticks it, and the QCOMPARE confirms that.
    if (ticked)
        QTest::mouseClick(constantTime, Qt::LeftButton);
    QCOMPARE(constantTime->isChecked(), ticked);
    schemes->setValue(schemesValue);
    seed->setValue(seedValue);
    pathEdit->setText(QStringLiteral(FAKEGEN_PATH));
    outEdit->setText(tmpPath("out"));
    // The script makes the generator write its NUL-terminated arguments to "args" in the test's
    // folder.
    setScript("args %1/args");

    ModalAnswerer answerer;
    QVERIFY(clickOkAndWaitForEnd());
    // The output folder arrives as the last argument, after the form values.
    QCOMPARE(recordedArgs(tmpPath("args")), expected + QStringList{tmpPath("out")});
    QVERIFY(answerer.seen().isEmpty());
}

void tst_RunRequest::fieldsReachGenerator_data()
{
    QTest::addColumn<QString>("copyAs");     // empty: fakegen where it was built
    QTest::addColumn<QString>("output");     // %1 is the test's folder

    // Each row is compared argument by argument, so blanks, quotes and shell characters must reach
    // the program unchanged, not split or interpreted.
    QTest::newRow("both paths") << QString() << "%1/out";
    QTest::newRow("blanks in the program's path") << "a dir/fake gen" << "%1/out";
    QTest::newRow("blanks in the output dir") << QString() << "%1/my out dir";
    // A blank-only output counts as given here: no default-paths box appears and the three blanks
    // are passed as they are.
    QTest::newRow("output dir of blanks only") << QString() << "   ";
    QTest::newRow("double quotes") << "q\"dir/fake\"gen" << "%1/out\"put";
    QTest::newRow("shell characters") << "it's $HOME;x/gen" << "%1/a;b $(touch x) `y` 'c' &";
}

void tst_RunRequest::fieldsReachGenerator()
{
    QFETCH(QString, copyAs);
    QFETCH(QString, output);

    QString program = QStringLiteral(FAKEGEN_PATH);
    if (!copyAs.isEmpty()) {
        program = tmpPath(copyAs);
        // Creates subfolders such as "a dir" before the copy.
        QVERIFY(QDir().mkpath(QFileInfo(program).path()));
        QVERIFY(QFile::copy(QStringLiteral(FAKEGEN_PATH), program));
    }
    const QString outputDir = inTmp(output);
    pathEdit->setText(program);
    outEdit->setText(outputDir);
    setScript("args %1/args");
    // Set to 37 so that reading 0 afterwards proves the request reset the bar.
    bar->setValue(37);

    ModalAnswerer answerer;
    QVERIFY(clickOkAndWaitForEnd());
    QCOMPARE(bar->value(), 0);
    // The program name is used as typed, with no quoting added.
    QCOMPARE(process->program(), program);
    // Written by the program itself, so it really ran under that name.
    QCOMPARE(recordedArgs(tmpPath("args")), defaultArgs + QStringList{outputDir});
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    QVERIFY(answerer.seen().isEmpty());
    // A successful run leaves both fields as the user typed them.
    QCOMPARE(pathEdit->text(), program);
    QCOMPARE(outEdit->text(), outputDir);
}

void tst_RunRequest::defaultPathsFromSearchPath()
{
    // The generator is reachable by bare name only through this PATH.
    ScopedEnv searchPath("PATH", searchPathWithGenerator());
    setScript("args %1/args");
    // A new window starts with path "dtolvan7" and an empty output field.
    QCOMPARE(pathEdit->text(), QStringLiteral("dtolvan7"));
    QCOMPARE(outEdit->text(), QString());

    // Presses Ok on the default-paths question so the run goes on.
    ModalAnswerer answerer(QMessageBox::Ok);
    QVERIFY(clickOkAndWaitForEnd());
    CHECK(expectOneBox(answerer, "Warning",
                 "Warning: Using default paths!\n\nCancel to define path of binary and output file.",
                 {QMessageBox::Ok, QMessageBox::Cancel}));
    QCOMPARE(process->program(), QStringLiteral("dtolvan7"));
    // Empty output means no output argument: just defaultArgs.
    QCOMPARE(recordedArgs(tmpPath("args")), defaultArgs);
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    CHECK(expectIdle());
}

void tst_RunRequest::decimalCommaLocale()
{
    // Fails rather than skips when the German locale cannot be switched on.
    GermanLocale locale;
    QVERIFY2(locale.switched(), "de_DE.UTF-8 is not installed");
    makeWindow();       // the spin boxes take the locale when they are made
    // The spin boxes show a decimal comma.
    QCOMPARE(nus->text(), QStringLiteral("0,60"));

    pathEdit->setText(QStringLiteral(FAKEGEN_PATH));
    outEdit->setText(tmpPath("out"));
    obsFreq->setValue(999.99);
    setScript("args %1/args");

    ModalAnswerer answerer;
    QVERIFY(clickOkAndWaitForEnd());
    QStringList expected = defaultArgs;
    // Although the box shows "999,99", the argument keeps a decimal point.
    expected[7] = "999.99";
    QCOMPARE(recordedArgs(tmpPath("args")), expected + QStringList{tmpPath("out")});
    QVERIFY(answerer.seen().isEmpty());
}

void tst_RunRequest::refusedValues_data()
{
    QTest::addColumn<double>("nusValue");
    QTest::addColumn<int>("tdValue");
    QTest::addColumn<double>("t2Value");
    QTest::addColumn<double>("obsFreqValue");
    QTest::addColumn<double>("swValue");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");

    const QString fatal = QStringLiteral("Fatal Warning");
    const QString fatalText = QStringLiteral("Warning: nus is set to 0.\n0<nus<=1");
    const QString field = QStringLiteral("Field Error");
    const QString fieldText = QStringLiteral("Some field is empty.\nSome fields must have values.");

    // Rows with nus 0 or 0.004 get the fatal nus box even when other fields are also 0, so the nus
    // check wins over the empty-field check.
    QTest::newRow("nus 0") << 0.0 << 256 << 50.0 << 81.0 << 60.0 << fatal << fatalText;
    QTest::newRow("nus below 0.005") << 0.004 << 256 << 50.0 << 81.0 << 60.0 << fatal << fatalText;
    QTest::newRow("nus 0 and TD 0") << 0.0 << 0 << 50.0 << 81.0 << 60.0 << fatal << fatalText;
    QTest::newRow("all 0") << 0.0 << 0 << 0.0 << 0.0 << 0.0 << fatal << fatalText;
    // With nus valid, any single zero field gives the field error.
    QTest::newRow("TD 0") << 0.6 << 0 << 50.0 << 81.0 << 60.0 << field << fieldText;
    QTest::newRow("1/T2* 0") << 0.6 << 256 << 0.0 << 81.0 << 60.0 << field << fieldText;
    QTest::newRow("Obs Freq 0") << 0.6 << 256 << 50.0 << 0.0 << 60.0 << field << fieldText;
    QTest::newRow("SW 0") << 0.6 << 256 << 50.0 << 81.0 << 0.0 << field << fieldText;
    QTest::newRow("TD 0 and SW 0") << 0.6 << 0 << 50.0 << 81.0 << 0.0 << field << fieldText;
    QTest::newRow("all but nus 0") << 0.6 << 0 << 0.0 << 0.0 << 0.0 << field << fieldText;
}

void tst_RunRequest::refusedValues()
{
    QFETCH(double, nusValue);
    QFETCH(int, tdValue);
    QFETCH(double, t2Value);
    QFETCH(double, obsFreqValue);
    QFETCH(double, swValue);
    QFETCH(QString, title);
    QFETCH(QString, text);

    nus->setValue(nusValue);
    td->setValue(tdValue);
    t2->setValue(t2Value);
    obsFreq->setValue(obsFreqValue);
    sw->setValue(swValue);
    // Both paths given: a request that went on would start the generator.
    pathEdit->setText(QStringLiteral(FAKEGEN_PATH));
    outEdit->setText(tmpPath("out"));
    setScript("args %1/args");
    bar->setValue(37);
    // Confirms the bar accepts 37, so the later 0 is a reset.
    QCOMPARE(bar->value(), 37);

    ModalAnswerer answerer;
    // No wait for an end: a refused request must never start the process.
    QTest::mouseClick(ok, Qt::LeftButton);
    CHECK(expectOneBox(answerer, title, text, {QMessageBox::Ok}));
    QCOMPARE(bar->value(), 0);
    CHECK(expectNothingStarted());
    // Still one box after expectNothingStarted's 150 ms wait.
    QCOMPARE(answerer.seen().size(), 1);
    CHECK(expectIdle());
}

void tst_RunRequest::defaultPathsQuestion_data()
{
    QTest::addColumn<QString>("path");      // %2 is fakegen
    QTest::addColumn<QString>("output");    // %1 is the test's folder
    QTest::addColumn<ModalAnswerer::Action>("action");
    QTest::addColumn<QMessageBox::StandardButton>("button");
    QTest::addColumn<bool>("goesOn");

    using A = ModalAnswerer::Action;
    // Only pressing Ok goes on; Cancel, Escape and closing the box all stop the request.
    QTest::newRow("output empty, Ok") << "%2" << "" << A::Press << QMessageBox::Ok << true;
    QTest::newRow("path empty, Ok") << "" << "%1/out" << A::Press << QMessageBox::Ok << true;
    QTest::newRow("both empty, Ok") << "" << "" << A::Press << QMessageBox::Ok << true;
    // The question appears because the path is empty, even though the output holds a blank.
    QTest::newRow("output blank, path empty, Ok") << "" << " " << A::Press << QMessageBox::Ok << true;
    QTest::newRow("output empty, Cancel") << "%2" << "" << A::Press << QMessageBox::Cancel << false;
    QTest::newRow("path empty, Cancel") << "" << "%1/out" << A::Press << QMessageBox::Cancel << false;
    QTest::newRow("output empty, Escape") << "%2" << "" << A::Escape << QMessageBox::Ok << false;
    QTest::newRow("path empty, Escape") << "" << "%1/out" << A::Escape << QMessageBox::Ok << false;
    QTest::newRow("output empty, closed") << "%2" << "" << A::Close << QMessageBox::Ok << false;
    QTest::newRow("path empty, closed") << "" << "%1/out" << A::Close << QMessageBox::Ok << false;
}

void tst_RunRequest::defaultPathsQuestion()
{
    QFETCH(QString, path);
    QFETCH(QString, output);
    QFETCH(ModalAnswerer::Action, action);
    QFETCH(QMessageBox::StandardButton, button);
    QFETCH(bool, goesOn);

    ScopedEnv searchPath("PATH", searchPathWithGenerator());
    // "%2" rows test a typed path that the defaults then override.
    path.replace("%2", QStringLiteral(FAKEGEN_PATH));
    output = inTmp(output);
    pathEdit->setText(path);
    outEdit->setText(output);
    setScript("args %1/args");
    bar->setValue(37);

    ModalAnswerer answerer(button, action);
    // Any other box, which the checks below then report, must not hang the test.
    answerer.setHandler([](QWidget *w) {
        auto *box = qobject_cast<QMessageBox *>(w);
        if (!box || box->windowTitle() == QLatin1String("Warning") || !box->button(QMessageBox::Ok))
            return false;
        box->button(QMessageBox::Ok)->click();
        return true;
    });
    // Made before the click, because with Ok the run may finish during it.
    QSignalSpy finished(process, &QProcess::finished);
    QTest::mouseClick(ok, Qt::LeftButton);
    CHECK(expectOneBox(answerer, "Warning",
                 "Warning: Using default paths!\n\nCancel to define path of binary and output file.",
                 {QMessageBox::Ok, QMessageBox::Cancel}));
    // The bar is reset whatever the answer.
    QCOMPARE(bar->value(), 0);

    if (!goesOn) {
        CHECK(expectNothingStarted());
        // A refused question leaves both fields as typed.
        QCOMPARE(pathEdit->text(), path);
        QCOMPARE(outEdit->text(), output);
        CHECK(expectIdle());
        return;
    }

    // The defaults replace both fields, even a path the user typed.
    QCOMPARE(pathEdit->text(), QStringLiteral("dtolvan7"));
    QCOMPARE(outEdit->text(), QString());
    // Waited for only after the field checks, which are already settled when the click returns.
    QVERIFY(finished.count() > 0 || finished.wait(10000));
    QCOMPARE(process->program(), QStringLiteral("dtolvan7"));
    QCOMPARE(recordedArgs(tmpPath("args")), defaultArgs);
    // The question stays the only box: the run itself raised none.
    QCOMPARE(answerer.seen().size(), 1);
    CHECK(expectIdle());
}

void tst_RunRequest::startFailure_data()
{
    QTest::addColumn<QString>("path");          // %1 is the test's folder
    QTest::addColumn<bool>("emptySearchPath");
    QTest::addColumn<QString>("reason");

    // The reason is matched as a substring of Qt's error text.
    QTest::newRow("missing program") << "%1/nothere" << false << "No such file or directory";
    QTest::newRow("no execute bit") << "%1/plain" << false << "Permission denied";
    QTest::newRow("directory") << "%1" << false << "Permission denied";
    QTest::newRow("dtolvan7 not on the search path") << "dtolvan7" << true
                                                     << "No such file or directory";
    // With PATH empty, a path of three blanks finds no program.
    QTest::newRow("blanks only") << "   " << true << "No such file or directory";
}

void tst_RunRequest::startFailure()
{
    QFETCH(QString, path);
    QFETCH(bool, emptySearchPath);
    QFETCH(QString, reason);

    QFile plain(tmpPath("plain"));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.write("#!/bin/sh\nexit 0\n");
    plain.close();
    // Readable but without any execute bit, so starting it gives "Permission denied".
    QVERIFY(plain.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    QVERIFY(QDir().mkpath(tmpPath("empty")));

    // PATH is replaced only for the rows that ask for it, and reset() before the second half
    // restores it.
    std::optional<ScopedEnv> searchPath;
    if (emptySearchPath)
        searchPath.emplace("PATH", QFile::encodeName(tmpPath("empty")));
    pathEdit->setText(inTmp(path));
    outEdit->setText(tmpPath("out"));
    setScript("args %1/args");

    ModalAnswerer answerer;
    QSignalSpy started(process, &QProcess::started);
    QSignalSpy finished(process, &QProcess::finished);
    QTest::mouseClick(ok, Qt::LeftButton);
    // Up to 10 s for the box, then 200 ms more to catch a wrong second one.
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), 1, 10000);
    QTest::qWait(200);      // room for a wrong second box

    QCOMPARE(answerer.seen().size(), 1);
    const ModalAnswerer::Seen &box = answerer.seen().first();
    QCOMPARE(box.title, QStringLiteral("Failed to run"));
    QVERIFY2(box.text.startsWith(failurePrefix), qPrintable(box.text));
    const QString qtWords = box.text.mid(failurePrefix.size());
    QVERIFY(!qtWords.isEmpty());
    // The box shows Qt's own error text after the prefix, unchanged.
    QCOMPARE(qtWords, process->errorString());
    QVERIFY2(qtWords.contains(reason), qPrintable(qtWords));
    QCOMPARE(sorted(box.buttons), Buttons{QMessageBox::Ok});
    // A failed start emits neither started nor finished.
    QCOMPARE(started.count(), 0);
    QCOMPARE(finished.count(), 0);
    QVERIFY(!QFile::exists(tmpPath("args")));
    CHECK(expectIdle());

    // OK works again straight away.
    searchPath.reset();
    pathEdit->setText(QStringLiteral(FAKEGEN_PATH));
    QVERIFY(clickOkAndWaitForEnd());
    QCOMPARE(recordedArgs(tmpPath("args")), defaultArgs + QStringList{tmpPath("out")});
    // Still one box: the second run raised none.
    QCOMPARE(answerer.seen().size(), 1);
    CHECK(expectIdle());
}

void tst_RunRequest::runningState()
{
    pathEdit->setText(QStringLiteral(FAKEGEN_PATH));
    outEdit->setText(tmpPath("out"));
    ModalAnswerer answerer;

    // A finished run with a result shows the done label ...
    setScript("file %1/out/score/nus_top.out result");
    QVERIFY(clickOkAndWaitForEnd());
    QVERIFY(doneLabel->isVisible());
    CHECK(expectIdle());

    // ... which the next run hides while it runs.
    setScript("waitfor %1/go");
    QSignalSpy started(process, &QProcess::started);
    QSignalSpy finished(process, &QProcess::finished);
    QTest::mouseClick(ok, Qt::LeftButton);
    QVERIFY(started.wait(10000));
    QCOMPARE(process->state(), QProcess::Running);
    QVERIFY(!ok->isEnabled());
    QVERIFY(cancel->isHidden());
    QVERIFY(stopButton->isVisible());
    QVERIFY(doneLabel->isHidden());

    // Creating the empty "go" file lets the generator end.
    QFile go(tmpPath("go"));
    QVERIFY(go.open(QIODevice::WriteOnly));
    go.close();
    QVERIFY(finished.wait(10000));
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    CHECK(expectIdle());
    QVERIFY(answerer.seen().isEmpty());
}

void tst_RunRequest::stop_data()
{
    QTest::addColumn<int>("clicks");
    QTest::newRow("once") << 1;
    QTest::newRow("twice quickly") << 2;
}

void tst_RunRequest::stop()
{
    QFETCH(int, clicks);

    pathEdit->setText(QStringLiteral(FAKEGEN_PATH));
    outEdit->setText(tmpPath("out"));
    // Ends on its own only after 30 s, far past the waits here, and
    // survives SIGTERM: Stop must kill it.
    setScript("noterm;file %1/ready x;waitfor %1/never");

    ModalAnswerer answerer;
    QSignalSpy started(process, &QProcess::started);
    QSignalSpy finished(process, &QProcess::finished);
    QTest::mouseClick(ok, Qt::LeftButton);
    QVERIFY(started.wait(10000));
    QVERIFY(stopButton->isVisible());
    // The "ready" file shows the script has passed its setup, so Stop does not race the start.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(tmpPath("ready")), 10000);

    // A second click while the kill is pending must add neither a second end nor a second box.
    for (int i = 0; i < clicks; ++i)
        QTest::mouseClick(stopButton, Qt::LeftButton);
    QVERIFY(finished.count() > 0 || finished.wait(10000));
    QTest::qWait(200);      // room for a wrong second box

    QCOMPARE(finished.count(), 1);
    // CrashExit because the process was killed, not ended by itself.
    QCOMPARE(process->exitStatus(), QProcess::CrashExit);
    CHECK(expectOneBox(answerer, "Run error", "Run terminated", {QMessageBox::Ok}));
    CHECK(expectIdle());
}

void tst_RunRequest::stopWithoutGenerator()
{
    // Stop is hidden when idle, so its slot is called directly.
    ModalAnswerer answerer;
    // With no process running, stopping must do nothing and show no box.
    window->extprockill();
    QTest::qWait(100);
    QVERIFY(answerer.seen().isEmpty());
    CHECK(expectIdle());

    pathEdit->setText(QStringLiteral(FAKEGEN_PATH));
    outEdit->setText(tmpPath("out"));
    // No script is set here, since cleanup unset it; this only gets a process that has already
    // ended.
    QVERIFY(clickOkAndWaitForEnd());
    window->extprockill();
    QTest::qWait(100);
    QVERIFY(answerer.seen().isEmpty());
    CHECK(expectIdle());
}

void tst_RunRequest::okTwiceBeforeStarted()
{
    pathEdit->setText(QStringLiteral(FAKEGEN_PATH));
    outEdit->setText(tmpPath("out"));
    // Each start appends one "x" line to "starts" and then sleeps, so a second start would show as
    // a second line.
    setScript("append %1/starts x\\n;args %1/args;sleep 100");

    ModalAnswerer answerer;
    QSignalSpy started(process, &QProcess::started);
    QSignalSpy finished(process, &QProcess::finished);
    // The second click reaches QProcess::start while the first is running; QTest fails the test if
    // this warning is not printed.
    QTest::ignoreMessage(QtWarningMsg, "QProcess::start: Process is already running");
    QTest::mouseClick(ok, Qt::LeftButton);
    QTest::mouseClick(ok, Qt::LeftButton);
    QVERIFY(finished.wait(10000));
    QTest::qWait(200);      // room for a wrong second start

    QCOMPARE(started.count(), 1);
    QCOMPARE(finished.count(), 1);
    QFile starts(tmpPath("starts"));
    QVERIFY(starts.open(QIODevice::ReadOnly));
    // One line means exactly one start.
    QCOMPARE(starts.readAll(), QByteArray("x\n"));
    QCOMPARE(recordedArgs(tmpPath("args")), defaultArgs + QStringList{tmpPath("out")});
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    QVERIFY(answerer.seen().isEmpty());
    CHECK(expectIdle());
}

// Creates the application object and runs every private slot in order, with init() and cleanup()
// around each test.
QTEST_MAIN(tst_RunRequest)
#include "tst_runrequest.moc"
