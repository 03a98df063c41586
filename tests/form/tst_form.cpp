// The main window's form: widgets, texts, focus order, spin limits, the idle
// state it opens in, and how closing it or Cancel ends the application.

#include "modalanswerer.h"
#include "tcrellum.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>

#include <functional>

namespace {

// Describes one direct child of the main window: its object name, class, geometry, and the spin or
// progress properties it must open with.
struct Expected
{
    const char *name;
    const char *className;
    QRect geometry;
    // Invalid where the widget has no such property.
    QVariant minimum, maximum, singleStep, decimals, value;
    // Zero unless the widget must not shrink below a set size. Only done_label sets one, a width
    // of 171.
    QSize minimumSize { 0, 0 };
};

// Built once, on the first call, and shared by widgets_data, noOtherWidgets and
// enlargingKeepsGeometry. It must name every direct child, because noOtherWidgets compares it with
// the window's real children. pushcancel and pushcancel_2 have the same rectangle on purpose,
// which cancelIsAboveStop relies on.
const QList<Expected> &formWidgets()
{
    static const QList<Expected> widgets = {
        { "doublespinnus", "QDoubleSpinBox", { 190, 210, 91, 25 }, 0.0, 1.0, 0.01, 2, 0.6 },
        { "spintd1", "QSpinBox", { 190, 30, 91, 25 }, 0, 9999, 1, {}, 256 },
        { "checkct1", "QCheckBox", { 190, 140, 121, 20 }, {}, {}, {}, {}, {} },
        { "doublespint2", "QDoubleSpinBox", { 190, 170, 91, 25 }, 0.0, 99.99, 1.0, 2, 50.0 },
        { "pushok", "QPushButton", { 450, 330, 114, 32 }, {}, {}, {}, {}, {} },
        { "pushcancel", "QPushButton", { 320, 330, 114, 32 }, {}, {}, {}, {}, {} },
        { "label_3", "QLabel", { 80, 170, 41, 31 }, {}, {}, {}, {}, {} },
        { "label_4", "QLabel", { 80, 210, 31, 16 }, {}, {}, {}, {}, {} },
        { "doublespinsw", "QDoubleSpinBox", { 190, 60, 91, 25 }, 0.0, 99.99, 1.0, 2, 60.0 },
        { "doublespinfield", "QDoubleSpinBox", { 190, 100, 91, 25 }, 0.0, 999.99, 1.0, 2, 81.0 },
        { "label_5", "QLabel", { 80, 30, 21, 16 }, {}, {}, {}, {}, {} },
        { "label_6", "QLabel", { 80, 60, 41, 31 }, {}, {}, {}, {}, {} },
        { "label_7", "QLabel", { 80, 100, 62, 31 }, {}, {}, {}, {}, {} },
        { "label_8", "QLabel", { 80, 250, 121, 16 }, {}, {}, {}, {}, {} },
        { "pushbrowse", "QPushButton", { 380, 250, 91, 32 }, {}, {}, {}, {}, {} },
        { "lineeditpath", "QLineEdit", { 210, 250, 161, 22 }, {}, {}, {}, {}, {} },
        { "lineeditout", "QLineEdit", { 210, 290, 161, 22 }, {}, {}, {}, {}, {} },
        { "label_9", "QLabel", { 80, 290, 131, 16 }, {}, {}, {}, {}, {} },
        { "pushbrowse2", "QPushButton", { 380, 290, 91, 32 }, {}, {}, {}, {}, {} },
        { "progressBar", "QProgressBar", { 80, 340, 211, 20 }, 0, 100, {}, {}, 0 },
        { "label_2", "QLabel", { 380, 100, 111, 16 }, {}, {}, {}, {}, {} },
        { "spinBox_seed", "QSpinBox", { 360, 120, 151, 24 }, 0, 999999999, 1, {}, 0 },
        { "spinBox_niter", "QSpinBox", { 360, 60, 151, 24 }, 1, 100000, 1, {}, 100 },
        { "label_10", "QLabel", { 380, 40, 111, 16 }, {}, {}, {}, {}, {} },
        { "done_label", "QLabel", { 90, 320, 201, 20 }, {}, {}, {}, {}, {}, { 171, 0 } },
        { "pushcancel_2", "QPushButton", { 320, 330, 114, 32 }, {}, {}, {}, {}, {} },
    };
    return widgets;
}

// Compares a property by the type the table gives it: fuzzy for decimals,
// exact for whole numbers. Failures name the property.
bool compareProperty(const QWidget *w, const char *property, const QVariant &expected)
{
    // A row with no value for this property, such as every property of a label or button, passes
    // without reading the widget.
    if (!expected.isValid())
        return true;
    const QVariant actual = w->property(property);
    // The type in the table decides the comparison. For doublespinnus, 0.6 is a double, so the
    // property must be a double and is compared fuzzily. Its decimals, 2, is an int, so that
    // property is compared exactly.
    if (expected.typeId() == QMetaType::Double) {
        return QTest::qCompare(actual.typeId(), int(QMetaType::Double), property, "double", __FILE__, __LINE__)
            && QTest::qCompare(actual.toDouble(), expected.toDouble(), property, "expected", __FILE__, __LINE__);
    }
    // A whole number must come back as an int. A double spin box where a QSpinBox is listed fails
    // on type before its value is compared.
    return QTest::qCompare(actual.typeId(), int(QMetaType::Int), property, "int", __FILE__, __LINE__)
        && QTest::qCompare(actual.toInt(), expected.toInt(), property, "expected", __FILE__, __LINE__);
}

// Differs from 0, so a loop ended by the watchdog fails every test that expects exit code 0.
constexpr int watchdogExit = 99;

// Runs the application's event loop as main() does, with `action` as its first
// event; a watchdog ends a loop that would otherwise never return.
int execApplication(const std::function<void()> &action)
{
    // Quitting closes the windows, and the last one closing posts one more quit:
    // none may be left for a later loop to pick up.
    QCoreApplication::removePostedEvents(qApp, QEvent::Quit);
    // Eight seconds is far longer than any action here needs. It bounds a test whose action failed
    // to quit the loop.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(watchdogExit); });
    watchdog.start(8000);
    // Queued with no delay, so the action runs inside exec(). Using the watchdog as context means
    // the action can never outlive this function.
    QTimer::singleShot(0, &watchdog, action);
    const int code = QApplication::exec();
    // Clears quits posted while this loop was ending, for example by the last window closing.
    QCoreApplication::removePostedEvents(qApp, QEvent::Quit);
    return code;
}

} // namespace

class TestForm : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void widgets_data();
    void widgets();
    void noOtherWidgets();
    void window();
    void enlargingKeepsGeometry();
    void cancelIsAboveStop();
    void tabOrder();
    void texts_data();
    void texts();
    void altKeyDoesNotClickOk();
    void spinKeys_data();
    void spinKeys();
    void initialRunState();
    void cancelEndsApplication();
    void closingWindowEndsApplication();
    void otherWindowKeepsApplicationRunning();

private:
    // Logs the missing name before returning nullptr, so the caller's QVERIFY failure can be
    // traced to a specific widget.
    template<typename T = QWidget>
    T *child(const char *name)
    {
        T *w = m_window->findChild<T *>(QLatin1String(name));
        if (!w)
            qWarning("no widget %s", name);
        return w;
    }

    // The window has no parent. cleanup deletes it along with every other top level.
    tcrellum *makeWindow()
    {
        m_window = new tcrellum;
        return m_window;
    }

    // The window is also made active, because focus and key clicks through its window handle need
    // an active window. Returns false if activation does not happen in time.
    bool showWindow()
    {
        m_window->show();
        QApplication::setActiveWindow(m_window);
        return QTest::qWaitForWindowActive(m_window);
    }

    tcrellum *m_window = nullptr;
};

// The wait covers deletions that finish later. Without it, widgets from one test could still exist
// when the next test begins.
void TestForm::cleanup()
{
    // The application never deletes its result windows, so every top level goes here.
    qDeleteAll(QApplication::topLevelWidgets());
    m_window = nullptr;
    QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty());
}

// The row tag is the widget's object name, which widgets() uses to look up the child.
void TestForm::widgets_data()
{
    QTest::addColumn<QByteArray>("className");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QVariant>("minimum");
    QTest::addColumn<QVariant>("maximum");
    QTest::addColumn<QVariant>("singleStep");
    QTest::addColumn<QVariant>("decimals");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QSize>("minimumSize");

    for (const Expected &e : formWidgets()) {
        QTest::newRow(e.name) << QByteArray(e.className) << e.geometry << e.minimum << e.maximum
                              << e.singleStep << e.decimals << e.value << e.minimumSize;
    }
}

void TestForm::widgets()
{
    QFETCH(QByteArray, className);
    QFETCH(QRect, geometry);
    QFETCH(QVariant, minimum);
    QFETCH(QVariant, maximum);
    QFETCH(QVariant, singleStep);
    QFETCH(QVariant, decimals);
    QFETCH(QVariant, value);
    QFETCH(QSize, minimumSize);

    makeWindow();
    const QWidget *w = child(QTest::currentDataTag());
    QVERIFY(w);
    QCOMPARE(QByteArray(w->metaObject()->className()), className);
    // The parent must be the window itself, since the form places its widgets directly, with no
    // container in between.
    QCOMPARE(w->parentWidget(), m_window);
    QCOMPARE(w->geometry(), geometry);
    QCOMPARE(w->minimumSize(), minimumSize);
    const QList<std::pair<const char *, QVariant>> properties = {
        { "minimum", minimum }, { "maximum", maximum }, { "singleStep", singleStep },
        { "decimals", decimals }, { "value", value },
    };
    // compareProperty has already recorded the failure, so returning here just stops after the
    // first mismatch.
    for (const auto &[property, expected] : properties) {
        if (!compareProperty(w, property, expected))
            return;
    }
}

// Only direct children are listed. Both lists are sorted, so creation order does not matter, and a
// missing or extra widget both fail.
void TestForm::noOtherWidgets()
{
    makeWindow();
    QStringList expected;
    for (const Expected &e : formWidgets())
        expected << QLatin1String(e.name);
    QStringList actual;
    for (const QWidget *w : m_window->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        actual << w->objectName();
    expected.sort();
    actual.sort();
    QCOMPARE(actual, expected);
}

// The window opens at its minimum size, has no maximum, and has no layout, so children stay at
// fixed positions.
void TestForm::window()
{
    makeWindow();
    QCOMPARE(m_window->windowTitle(), QStringLiteral("Kestrove"));
    QCOMPARE(m_window->size(), QSize(592, 366));
    QCOMPARE(m_window->minimumSize(), QSize(592, 366));
    QCOMPARE(m_window->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    QVERIFY(!m_window->layout());

    QVERIFY(showWindow());
    QCOMPARE(m_window->size(), QSize(592, 366));
    // The minimum holds against the user, too.
    m_window->resize(300, 200);
    // Retried because the window system may apply the resize later. A request for 300×200 must
    // settle back at 592×366.
    QTRY_COMPARE(m_window->size(), QSize(592, 366));
}

void TestForm::enlargingKeepsGeometry()
{
    makeWindow();
    QVERIFY(showWindow());
    m_window->resize(800, 600);
    QTRY_COMPARE(m_window->size(), QSize(800, 600));
    // Gives any delayed resize handling time to move children before their geometry is read.
    QTest::qWait(50);
    for (const Expected &e : formWidgets()) {
        const QWidget *w = child(e.name);
        QVERIFY(w);
        const QRect actual = w->geometry();
        QVERIFY2(actual == e.geometry,
                 qPrintable(QStringLiteral("%1 moved to %2,%3 %4x%5").arg(QLatin1String(e.name))
                                    .arg(actual.x()).arg(actual.y())
                                    .arg(actual.width()).arg(actual.height())));
    }
}

// Cancel and Stop share one rectangle. Stop starts hidden and is shown here, so both are visible
// and the window's stacking decides which one takes the click. The test requires that Cancel takes
// it.
void TestForm::cancelIsAboveStop()
{
    makeWindow();
    auto *cancel = child<QPushButton>("pushcancel");
    auto *stop = child<QPushButton>("pushcancel_2");
    QVERIFY(cancel && stop);
    stop->show();
    QVERIFY(showWindow());
    QVERIFY(cancel->isVisible() && stop->isVisible());
    QCOMPARE(cancel->geometry(), stop->geometry());

    QSignalSpy cancelClicks(cancel, &QAbstractButton::clicked);
    QSignalSpy stopClicks(stop, &QAbstractButton::clicked);
    // Through the window, so the click lands wherever the stacking sends it.
    // Cancel quits, hence the event loop.
    const int code = execApplication([&] {
        QTest::mouseClick(m_window->windowHandle(), Qt::LeftButton, {}, cancel->geometry().center());
    });
    QCOMPARE(cancelClicks.count(), 1);
    QCOMPARE(stopClicks.count(), 0);
    // An exit code of 0 rather than the watchdog's 99 shows that the click on Cancel ended the
    // loop.
    QCOMPARE(code, 0);
}

// Lists every widget that takes focus from the keyboard. Labels, the progress bar and Stop are
// absent, because Tab never lands on them.
void TestForm::tabOrder()
{
    const QStringList order = {
        "doublespinnus", "spintd1", "checkct1", "doublespint2", "pushok", "pushcancel",
        "doublespinsw", "doublespinfield", "pushbrowse", "lineeditpath", "lineeditout",
        "pushbrowse2", "spinBox_seed", "spinBox_niter",
    };
    makeWindow();
    QVERIFY(showWindow());
    QTRY_VERIFY(QApplication::focusWidget());
    QCOMPARE(QApplication::focusWidget()->objectName(), order.first());

    // Once round and back to the start.
    for (int i = 1; i <= order.size(); ++i) {
        QTest::keyClick(m_window->windowHandle(), Qt::Key_Tab);
        QWidget *focus = QApplication::focusWidget();
        QVERIFY(focus);
        QCOMPARE(focus->objectName(), order.at(i % order.size()));
    }
}

// The placeholder column is checked only where it holds a value, which means the two line edits.
void TestForm::texts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QVariant>("placeholder");    // line edits only

    QTest::newRow("checkct1") << "Constant time" << QVariant();
    QTest::newRow("pushok") << "OK" << QVariant();
    QTest::newRow("pushcancel") << "Cancel" << QVariant();
    QTest::newRow("pushcancel_2") << "Stop" << QVariant();
    QTest::newRow("pushbrowse") << "Browse" << QVariant();
    QTest::newRow("pushbrowse2") << "Browse" << QVariant();
    QTest::newRow("label_3") << "1/T2*\n(s-1)" << QVariant();
    QTest::newRow("label_4") << "NUS" << QVariant();
    QTest::newRow("label_5") << "TD" << QVariant();
    QTest::newRow("label_6") << "SW\n(ppm)" << QVariant();
    QTest::newRow("label_7") << "Obs Freq\n(MHz)" << QVariant();
    QTest::newRow("label_8") << "Path to dtolvan7:" << QVariant();
    QTest::newRow("label_9") << "Full path to output:" << QVariant();
    QTest::newRow("label_2") << "seed(0=random)" << QVariant();
    QTest::newRow("label_10") << "# of schemes" << QVariant();
    QTest::newRow("done_label") << "nuslists generated and scored!" << QVariant();
    // The path field opens holding "dtolvan7" as both its text and its placeholder. The output
    // field opens empty in both.
    QTest::newRow("lineeditpath") << "dtolvan7" << QVariant("dtolvan7");
    QTest::newRow("lineeditout") << "" << QVariant("");
}

void TestForm::texts()
{
    QFETCH(QString, text);
    QFETCH(QVariant, placeholder);

    makeWindow();
    const QWidget *w = child(QTest::currentDataTag());
    QVERIFY(w);
    QCOMPARE(w->property("text").toString(), text);
    if (placeholder.isValid())
        QCOMPARE(w->property("placeholderText").toString(), placeholder.toString());
    if (const auto *label = qobject_cast<const QLabel *>(w)) {
        // The result line is shown as it is, never as markup.
        if (label->objectName() == QLatin1String("done_label"))
            QCOMPARE(label->textFormat(), Qt::PlainText);
    }
}

void TestForm::altKeyDoesNotClickOk()
{
    makeWindow();
    auto *ok = child<QPushButton>("pushok");
    QVERIFY(ok);
    QVERIFY(showWindow());
    // Should OK run after all, its default-path question must not hang the test.
    ModalAnswerer answerer(QMessageBox::Cancel);
    QSignalSpy presses(ok, &QAbstractButton::pressed);
    QSignalSpy clicks(ok, &QAbstractButton::clicked);
    QTest::keyClick(m_window->windowHandle(), Qt::Key_O, Qt::AltModifier);
    // A mnemonic presses at once and clicks a moment later.
    QVERIFY(!clicks.wait(300));
    QCOMPARE(presses.count(), 0);
    QVERIFY(ok->isEnabled());
}

// An invalid start keeps the value the form opens with. Otherwise the value is set before the keys
// are pressed. In "nus top", 0.99 plus three steps of 0.01 reaches 1.00 after the first press and
// stays there at the maximum. In "sw top", 98.5 goes to 99.5 and then stops at 99.99.
void TestForm::spinKeys_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QVariant>("start");    // invalid: the form's own start value
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("presses");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("shown");

    const int up = Qt::Key_Up;
    const int down = Qt::Key_Down;
    QTest::newRow("nus as opened") << "doublespinnus" << QVariant() << up << 0 << 0.6 << "0.60";
    QTest::newRow("nus up") << "doublespinnus" << QVariant() << up << 1 << 0.61 << "0.61";
    QTest::newRow("nus top") << "doublespinnus" << QVariant(0.99) << up << 3 << 1.0 << "1.00";
    QTest::newRow("nus bottom") << "doublespinnus" << QVariant(0.01) << down << 3 << 0.0 << "0.00";
    QTest::newRow("sw as opened") << "doublespinsw" << QVariant() << up << 0 << 60.0 << "60.00";
    QTest::newRow("sw up") << "doublespinsw" << QVariant() << up << 1 << 61.0 << "61.00";
    QTest::newRow("sw top") << "doublespinsw" << QVariant(98.5) << up << 3 << 99.99 << "99.99";
    QTest::newRow("t2 up") << "doublespint2" << QVariant() << up << 1 << 51.0 << "51.00";
    QTest::newRow("t2 top") << "doublespint2" << QVariant(98.5) << up << 3 << 99.99 << "99.99";
    QTest::newRow("field up") << "doublespinfield" << QVariant() << up << 1 << 82.0 << "82.00";
    QTest::newRow("field top") << "doublespinfield" << QVariant(998.5) << up << 3 << 999.99 << "999.99";
    QTest::newRow("td top") << "spintd1" << QVariant(9998) << up << 3 << 9999.0 << "9999";
    QTest::newRow("seed top") << "spinBox_seed" << QVariant(999999998) << up << 3 << 999999999.0 << "999999999";
}

void TestForm::spinKeys()
{
    QFETCH(QString, name);
    QFETCH(QVariant, start);
    QFETCH(int, key);
    QFETCH(int, presses);
    QFETCH(double, value);
    QFETCH(QString, shown);

    makeWindow();
    auto *spin = child<QAbstractSpinBox>(name.toLatin1().constData());
    QVERIFY(spin);
    QVERIFY(showWindow());
    // setProperty returns false for an unknown property, so a wrongly typed row fails here.
    if (start.isValid())
        QVERIFY(spin->setProperty("value", start));
    spin->setFocus();
    // Keys go to whatever has focus, so they must not be sent before focus arrives.
    QTRY_COMPARE(QApplication::focusWidget(), spin);
    for (int i = 0; i < presses; ++i)
        QTest::keyClick(m_window->windowHandle(), Qt::Key(key));
    QCOMPARE(spin->property("value").toDouble(), value);
    // The text shows the box's decimals, so 60 with 2 decimals reads "60.00".
    QCOMPARE(spin->text(), shown);
}

// The idle state has OK enabled, Cancel shown, and Stop and the done line hidden. The end-to-end
// test checks that a finished run shows the done line and a full bar.
void TestForm::initialRunState()
{
    makeWindow();
    QVERIFY(showWindow());
    QVERIFY(child("pushok")->isEnabled());
    QVERIFY(child("pushcancel")->isVisible());
    QVERIFY(!child("pushcancel_2")->isVisible());
    QVERIFY(!child("done_label")->isVisible());
    QCOMPARE(child<QProgressBar>("progressBar")->value(), 0);
}

void TestForm::cancelEndsApplication()
{
    makeWindow();
    auto *cancel = child<QPushButton>("pushcancel");
    QVERIFY(cancel);
    QVERIFY(showWindow());
    QSignalSpy clicks(cancel, &QAbstractButton::clicked);
    // A result of 0 and a single click show that Cancel itself quit the loop, not the watchdog.
    const int code = execApplication([cancel] { QTest::mouseClick(cancel, Qt::LeftButton); });
    QCOMPARE(clicks.count(), 1);
    QCOMPARE(code, 0);
}

void TestForm::closingWindowEndsApplication()
{
    makeWindow();
    QVERIFY(showWindow());
    // The close can end the loop only if the application quits when its last window closes.
    QVERIFY(QGuiApplication::quitOnLastWindowClosed());
    const int code = execApplication([this] { QVERIFY(m_window->close()); });
    QVERIFY(!m_window->isVisible());
    QCOMPARE(code, 0);
}

void TestForm::otherWindowKeepsApplicationRunning()
{
    makeWindow();
    QVERIFY(showWindow());
    // Stands in for a result window: parentless, as the application makes them.
    auto *result = new QTextBrowser;
    result->show();
    QVERIFY(QTest::qWaitForWindowExposed(result));

    QObject steps;
    bool ranAfterClose = false;
    const int code = execApplication([&] {
        QVERIFY(m_window->close());
        // steps is the context, so this lambda, which captures locals by reference, cannot run
        // after the function has returned.
        QTimer::singleShot(300, &steps, [&] {
            ranAfterClose = true;
            QVERIFY(!m_window->isVisible());
            result->close();
        });
    });
    QVERIFY2(ranAfterClose, "the loop ended with the main window, while another window was open");
    QVERIFY(!result->isVisible());
    QCOMPARE(code, 0);
}

QTEST_MAIN(TestForm)
#include "tst_form.moc"
