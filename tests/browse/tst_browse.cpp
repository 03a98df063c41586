// The two Browse buttons, driven through Qt's own file dialog.

#include "modalanswerer.h"
#include "windowtesting.h"
#include "tcrellum.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTranslator>

#include <functional>

namespace {

// What the file dialog looked like while it was open.
struct DialogSeen
{
    // How many file dialogs the handler met during one click; each test expects exactly 1.
    int count = 0;
    QString className;
    QString title;
    QFileDialog::FileMode fileMode = QFileDialog::AnyFile;
    bool showDirsOnly = false;
    QWidget *parent = nullptr;
};

// The three ways a user can dismiss the file dialog, one row each in dismissKeepsField.
enum class Dismiss { Reject, Escape, Close };

// Writes a two-line shell script at the path, making its folders first, then sets the permissions.
// It returns false, with a warning, when the folder or file cannot be made.
bool createFile(const QString &path, QFileDevice::Permissions permissions)
{
    QFile file(path);
    if (!QDir().mkpath(QFileInfo(path).absolutePath()) || !file.open(QIODevice::WriteOnly)) {
        qWarning("cannot create %s", qPrintable(path));
        return false;
    }
    file.write("#!/bin/sh\n");
    file.close();
    return file.setPermissions(permissions);
}

// Translates only what tcrellum asks for in its own context.
class MarkingTranslator : public QTranslator
{
public:
    // Wraps the source text in brackets, so a caption shows whether it went through tr(). A null
    // string for any other context leaves those texts untranslated.
    QString translate(const char *context, const char *sourceText, const char *,
                      int) const override
    {
        if (qstrcmp(context, "tcrellum") == 0)
            return QStringLiteral("[") + QString::fromUtf8(sourceText) + QStringLiteral("]");
        return QString();
    }
    // Nothing is loaded into this translator, so isEmpty() is overridden to report that it has
    // entries.
    bool isEmpty() const override { return false; }
};

} // namespace

// Lets QTest keep Dismiss in a data column and QFETCH read it back.
Q_DECLARE_METATYPE(Dismiss)

class tst_browse : public QObject
{
    Q_OBJECT

public:
    // Offscreen there is no platform dialog; the widget dialog is the one to drive.
    static void initMain() { QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs); }

private slots:
    void cleanup();

    void fileLandsInPathField();
    void directoryLandsInOutputField();
    void outputCaptionTranslated();
    void dismissKeepsField_data();
    void dismissKeepsField();
    void nonExecutableFileAccepted();
    void browseDuringRun();

private:
    tcrellum *makeWindow();
    template<typename T> T *child(const char *name);
    // Clicks the button, lets act() deal with the file dialog it opens, and
    // returns once the dialog is gone.
    DialogSeen browse(QPushButton *button, const std::function<void(QFileDialog *)> &act,
                      ModalAnswerer &answerer);
    DialogSeen browse(QPushButton *button, const std::function<void(QFileDialog *)> &act);

    // A QPointer, so deleting it in cleanup does nothing when the window is already gone.
    QPointer<tcrellum> window;
};

// Shows a fresh window and waits until it is exposed. A window that never shows only gives a
// warning, and the test goes on.
tcrellum *tst_browse::makeWindow()
{
    window = new tcrellum;
    window->show();
    if (!QTest::qWaitForWindowExposed(window))
        qWarning("main window not exposed");
    return window;
}

// Looks up a named child of the current window; when it is absent, it warns and returns null for
// the caller's QVERIFY.
template<typename T> T *tst_browse::child(const char *name)
{
    T *w = window->findChild<T *>(QLatin1String(name));
    if (!w)
        qWarning("no child %s", name);
    return w;
}

DialogSeen tst_browse::browse(QPushButton *button, const std::function<void(QFileDialog *)> &act,
                              ModalAnswerer &answerer)
{
    DialogSeen seen;
    // Widgets that are not file dialogs get false here. A file dialog's title, mode, option and
    // parent are recorded before act() may close it.
    answerer.setHandler([&seen, &act](QWidget *w) {
        auto *dialog = qobject_cast<QFileDialog *>(w);
        if (!dialog)
            return false;
        ++seen.count;
        seen.className = QString::fromLatin1(w->metaObject()->className());
        seen.title = dialog->windowTitle();
        seen.fileMode = dialog->fileMode();
        seen.showDirsOnly = dialog->testOption(QFileDialog::ShowDirsOnly);
        seen.parent = dialog->parentWidget();
        act(dialog);
        return true;
    });
    // The slot's dialog is modal and blocks, so the click returns only after act() has dismissed
    // it.
    QTest::mouseClick(button, Qt::LeftButton);
    // Cleared at once, as the handler holds seen and act by reference and both end with this call.
    answerer.setHandler(nullptr);
    return seen;
}

// A fresh answerer for this one click, for tests with no other modal box to watch.
DialogSeen tst_browse::browse(QPushButton *button, const std::function<void(QFileDialog *)> &act)
{
    ModalAnswerer answerer;
    return browse(button, act, answerer);
}

static void acceptFile(QFileDialog *dialog, const QString &path)
{
    // The widget dialog's name field. Without it the dialog is rejected, so the click still
    // returns instead of waiting.
    auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    if (!edit) {
        qWarning("file dialog without fileNameEdit");
        dialog->reject();
        return;
    }
    // The name alone in its folder: the dialog reads quotes in a typed path
    // as a list of names, and the temporary folder's name may hold them.
    dialog->setDirectory(QFileInfo(path).path());
    edit->setText(QFileInfo(path).fileName());
    qobject_cast<QDialog *>(dialog)->accept();
}

static void acceptDirectory(QFileDialog *dialog, const QString &dir)
{
    // No name is typed. The tests expect the folder being shown to come back as the choice.
    dialog->setDirectory(dir);
    qobject_cast<QDialog *>(dialog)->accept();
}

void tst_browse::cleanup()
{
    // Only the run test sets the fake generator's script; unsetting it keeps the script out of
    // later tests.
    qunsetenv("FAKEGEN_SCRIPT");
    delete window;
    // done() leaves QTextBrowser windows open as top-level windows, so they are deleted here too.
    // The wait then makes sure no top-level widget is left over for the next test.
    qDeleteAll(resultWindows());
    QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty());
}

void tst_browse::fileLandsInPathField()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // Spaces in both the folder and the file name, since the path reaches the dialog and the field
    // unquoted.
    const QString path = tmp.filePath(QStringLiteral("my gen/dtolvan 7"));
    QVERIFY(createFile(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    makeWindow();
    auto *field = child<QLineEdit>("lineeditpath");
    QVERIFY(field);

    const DialogSeen seen = browse(child<QPushButton>("pushbrowse"),
                                   [&](QFileDialog *d) { acceptFile(d, path); });
    QCOMPARE(seen.count, 1);
    QCOMPARE(seen.className, QStringLiteral("QFileDialog"));
    // The literal caption, as dtolvpath() passes its title without tr().
    QCOMPARE(seen.title, QStringLiteral("Select dtolvan binary"));
    // getOpenFileName puts the dialog in this mode, so only an existing file can be chosen.
    QCOMPARE(seen.fileMode, QFileDialog::ExistingFile);
    QCOMPARE(seen.parent, static_cast<QWidget *>(window));
    QCOMPARE(field->text(), path);
    // The other field stays empty: one button fills only its own field.
    QCOMPARE(child<QLineEdit>("lineeditout")->text(), QString());
}

void tst_browse::directoryLandsInOutputField()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString dir = tmp.filePath(QStringLiteral("out dir"));
    QVERIFY(QDir().mkpath(dir));

    makeWindow();
    auto *field = child<QLineEdit>("lineeditout");
    QVERIFY(field);

    const DialogSeen seen = browse(child<QPushButton>("pushbrowse2"),
                                   [&](QFileDialog *d) { acceptDirectory(d, dir); });
    QCOMPARE(seen.count, 1);
    QCOMPARE(seen.className, QStringLiteral("QFileDialog"));
    // Plain English here; outputCaptionTranslated shows that this caption does go through tr().
    QCOMPARE(seen.title, QStringLiteral("Path for output"));
    // getExistingDirectory puts the dialog in directory mode.
    QCOMPARE(seen.fileMode, QFileDialog::Directory);
    QVERIFY(seen.showDirsOnly);
    QCOMPARE(seen.parent, static_cast<QWidget *>(window));
    QCOMPARE(field->text(), dir);
    // The binary field keeps the text it started with.
    QCOMPARE(child<QLineEdit>("lineeditpath")->text(), QStringLiteral("dtolvan7"));
}

void tst_browse::outputCaptionTranslated()
{
    MarkingTranslator translator;
    // Installed before the click and removed right after it, so only this one dialog's caption
    // goes through it.
    QVERIFY(QCoreApplication::installTranslator(&translator));
    makeWindow();
    const DialogSeen seen = browse(child<QPushButton>("pushbrowse2"),
                                   [](QFileDialog *d) { d->reject(); });
    QCoreApplication::removeTranslator(&translator);
    QCOMPARE(seen.count, 1);
    // The brackets show that the caption was looked up in the tcrellum context.
    QCOMPARE(seen.title, QStringLiteral("[Path for output]"));
}

void tst_browse::dismissKeepsField_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("field");
    QTest::addColumn<Dismiss>("dismiss");

    // Two buttons times three ways give six rows, tagged like "binary/escape".
    const struct { const char *tag, *button, *field; } pairs[] = {
        { "binary", "pushbrowse", "lineeditpath" },
        { "output", "pushbrowse2", "lineeditout" },
    };
    const struct { const char *tag; Dismiss how; } ways[] = {
        { "cancel", Dismiss::Reject },
        { "escape", Dismiss::Escape },
        { "close", Dismiss::Close },
    };
    for (const auto &p : pairs) {
        for (const auto &w : ways) {
            QTest::addRow("%s/%s", p.tag, w.tag)
                << QString::fromLatin1(p.button) << QString::fromLatin1(p.field) << w.how;
        }
    }
}

void tst_browse::dismissKeepsField()
{
    QFETCH(QString, button);
    QFETCH(QString, field);
    QFETCH(Dismiss, dismiss);

    makeWindow();
    auto *edit = child<QLineEdit>(field.toLatin1().constData());
    QVERIFY(edit);
    // Ctrl+A selects whatever the field held, so the typed text replaces it.
    QTest::mouseClick(edit, Qt::LeftButton);
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(edit, QStringLiteral("typed by hand"));
    QCOMPARE(edit->text(), QStringLiteral("typed by hand"));

    const DialogSeen seen = browse(child<QPushButton>(button.toLatin1().constData()),
                                   [dismiss](QFileDialog *d) {
        switch (dismiss) {
        case Dismiss::Reject:
            d->reject();
            break;
        case Dismiss::Escape:
            // Where a user's key would go: the focused field, which passes it up.
            QTest::keyClick(d->focusWidget() ? d->focusWidget() : d, Qt::Key_Escape);
            break;
        case Dismiss::Close:
            d->close();
            break;
        }
    });
    QCOMPARE(seen.count, 1);
    // A dismissed dialog returns an empty string, and both slots leave the field as it is then.
    QCOMPARE(edit->text(), QStringLiteral("typed by hand"));
}

void tst_browse::nonExecutableFileAccepted()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString path = tmp.filePath(QStringLiteral("plain"));
    QVERIFY(createFile(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup
                                 | QFile::ReadOther));
    // The dialog is not limited to executables: a file without the execute bit still lands in the
    // field.
    QVERIFY(!QFileInfo(path).isExecutable());

    makeWindow();
    const DialogSeen seen = browse(child<QPushButton>("pushbrowse"),
                                   [&](QFileDialog *d) { acceptFile(d, path); });
    QCOMPARE(seen.count, 1);
    QCOMPARE(child<QLineEdit>("lineeditpath")->text(), path);
}

void tst_browse::browseDuringRun()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString later = tmp.filePath(QStringLiteral("later"));
    QVERIFY(QDir().mkpath(later));

    makeWindow();
    auto *path = child<QLineEdit>("lineeditpath");
    auto *out = child<QLineEdit>("lineeditout");
    auto *browseBinary = child<QPushButton>("pushbrowse");
    auto *browseOutput = child<QPushButton>("pushbrowse2");
    auto *stop = child<QPushButton>("pushcancel_2");
    QVERIFY(path && out && browseBinary && browseOutput && stop);

    path->setText(QStringLiteral(FAKEGEN_PATH));
    out->setText(tmp.path());
    // A long sleep keeps the generator running while the dialog opens and until stop is clicked.
    qputenv("FAKEGEN_SCRIPT", "sleep 10000");

    // Made before the run starts, so it also answers the error box that the kill brings up later.
    ModalAnswerer answerer;
    QTest::mouseClick(child<QPushButton>("pushok"), Qt::LeftButton);
    // The stop button appears once programstart() has run, which marks the process as started.
    QTRY_VERIFY_WITH_TIMEOUT(stop->isVisible(), 10000);

    // Nothing locks the browse buttons or the fields while a run goes on.
    QVERIFY(browseBinary->isEnabled());
    QVERIFY(browseOutput->isEnabled());
    QVERIFY(path->isEnabled());
    QVERIFY(!path->isReadOnly());
    QVERIFY(out->isEnabled());
    QVERIFY(!out->isReadOnly());

    const DialogSeen seen = browse(browseOutput,
                                   [&](QFileDialog *d) { acceptDirectory(d, later); }, answerer);
    QCOMPARE(seen.count, 1);
    QCOMPARE(out->text(), later);
    // Changing the output field leaves the running process alone: the run is still going.
    QVERIFY(stop->isVisible());

    QTest::mouseClick(stop, Qt::LeftButton);
    // The kill ends the run as a crash; done() reports it and brings pushcancel back.
    QTRY_VERIFY_WITH_TIMEOUT(child<QPushButton>("pushcancel")->isVisible(), 10000);
    QVERIFY(!stop->isVisible());
    QTRY_VERIFY(!QApplication::activeModalWidget());
    // Exactly two modal boxes, in order. failederr() stays silent on Crashed, so the kill is
    // reported only once, by done().
    QCOMPARE(answerer.titles(), QStringList({ QStringLiteral("Path for output"),
                                              QStringLiteral("Run error") }));
    QCOMPARE(answerer.seen().last().text, QStringLiteral("Run terminated"));
}

// Builds the QApplication the widgets need and calls initMain() first, so the dialog attribute is
// set in time.
QTEST_MAIN(tst_browse)
#include "tst_browse.moc"
