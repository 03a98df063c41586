#include "tcrellum.h"

#include "errorboxtext.h"
#include "generatorargs.h"
#include "generatortext.h"
#include "progressparse.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QProcess>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>

tcrellum::tcrellum()
    : QWidget(nullptr)
{
    setupUi(this);

    connect(pushok, &QPushButton::clicked, this, &tcrellum::dotolvan);
    connect(pushcancel, &QPushButton::clicked, qApp, &QCoreApplication::quit);
    connect(pushbrowse, &QPushButton::clicked, this, &tcrellum::dtolvpath);
    connect(pushbrowse2, &QPushButton::clicked, this, &tcrellum::outputhere);

    process = new QProcess(this);

    connect(process, &QProcess::finished, this, &tcrellum::done);
    connect(process, &QProcess::readyReadStandardError, this, &tcrellum::procerr);
    connect(process, &QProcess::readyReadStandardOutput, this, &tcrellum::progress);
    connect(pushcancel_2, &QPushButton::clicked, this, &tcrellum::extprockill);
    connect(process, &QProcess::started, this, &tcrellum::programstart);
    connect(process, &QProcess::errorOccurred, this, &tcrellum::failederr);

    pushcancel_2->hide();
    done_label->hide();
}

tcrellum::~tcrellum()
{
    // The process dies with the window; its last signals must not reach a half-destroyed one.
    process->disconnect(this);
}

void tcrellum::dotolvan()
{
    progressBar->setValue(0);

    RunParameters p;
    p.td = spintd1->value();
    p.t2 = doublespint2->value();
    p.nus = doublespinnus->value();
    p.constantTime = checkct1->checkState() == Qt::Checked;
    p.obsFreq = doublespinfield->value();
    p.sw = doublespinsw->value();
    p.schemes = spinBox_niter->value();
    p.seed = spinBox_seed->value();

    if (p.nus == 0.0) {
        QMessageBox::warning(this, QStringLiteral("Fatal Warning"),
                             QStringLiteral("Warning: nus is set to 0.\n0<nus<=1"),
                             QMessageBox::Ok, QMessageBox::NoButton);
        return;
    }
    if (p.td == 0 || p.t2 == 0.0 || p.obsFreq == 0.0 || p.sw == 0.0) {
        QMessageBox::warning(this, QStringLiteral("Field Error"),
                             QStringLiteral("Some field is empty.\nSome fields must have values."),
                             QMessageBox::Ok, QMessageBox::NoButton);
        return;
    }

    if (lineeditpath->text().isEmpty() || lineeditout->text().isEmpty()) {
        const auto answer = QMessageBox::warning(
            this, QStringLiteral("Warning"),
            QStringLiteral("Warning: Using default paths!\n\nCancel to define path of binary and output file."),
            QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::NoButton);
        if (answer == QMessageBox::Cancel)
            return;
        if (answer == QMessageBox::Ok) {
            lineeditpath->setText(QStringLiteral("dtolvan7"));
            lineeditout->setText(QString());
        }
    }

    // While a generator is still starting or running, QProcess refuses the
    // start below, and what was noted for that run must stay.
    if (process->state() == QProcess::NotRunning) {
        startResultPath = resultFilePath(lineeditout->text());
        startResultStamp = fileStamp(startResultPath);
    }

    // Program and arguments go to the process as they are: no shell, no
    // re-splitting, so no text typed into a path field can change them.
    process->start(lineeditpath->text(), generatorArguments(p, lineeditout->text()),
                   QIODevice::ReadWrite);
}

void tcrellum::dtolvpath()
{
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Select dtolvan binary"),
                                                      QString(), QString(), nullptr,
                                                      QFileDialog::Options());
    // A cancelled dialog returns nothing; keep what the field held.
    if (!path.isEmpty())
        lineeditpath->setText(path);
}

void tcrellum::outputhere()
{
    const QString caption = tr("Path for output");
    const QString dir = QFileDialog::getExistingDirectory(this, caption, QString(),
                                                          QFileDialog::ShowDirsOnly);
    if (!dir.isEmpty())
        lineeditout->setText(dir);
}

void tcrellum::progress()
{
    progressBar->setValue(progressValue(process->readAllStandardOutput()));
}

void tcrellum::done()
{
    if (process->exitStatus() == QProcess::CrashExit) {
        QMessageBox::warning(this, QStringLiteral("Run error"), QStringLiteral("Run terminated"),
                             QMessageBox::Ok, QMessageBox::NoButton);
    } else {
        // Where the generator was told to write, whatever the field says now.
        ResultFile file(startResultPath);
        // An earlier run's result, left as it was, is not this run's.
        const bool untouched = file.stamp() == startResultStamp;
        if (file.isOpen() && !untouched) {
            auto *result = new QTextBrowser;    // a window of its own, kept until the end
            done_label->show();
            result->setText(generatorText(file.read()));
            result->show();
        }
    }

    pushok->setEnabled(true);
    pushcancel->show();
    pushcancel_2->hide();
}

void tcrellum::extprockill()
{
    process->kill();
}

void tcrellum::programstart()
{
    done_label->hide();
    pushcancel->hide();
    pushcancel_2->show();
    pushok->setEnabled(false);
}

void tcrellum::procerr()
{
    const QString text = generatorText(process->readAllStandardError());
    if (openErrorBoxes >= maxErrorBoxes) {
        heldErrors << text;
        return;
    }
    showRunError(text);
}

// A text document takes plain text at a few microseconds a line, so a long
// text goes into the details a slice at a time while the box is open, and the
// window keeps answering meanwhile.
static void setDetailsInSlices(QMessageBox &box, const QString &text)
{
    constexpr int sliceLines = 16384;
    constexpr qsizetype sliceChars = 1024 * 1024;
    const qsizetype first = linesEnd(text, 0, sliceLines, sliceChars);
    box.setDetailedText(text.left(first));
    if (first == text.size())
        return;
    auto *details = box.findChild<QTextEdit *>();
    if (!details) {
        box.setDetailedText(text);
        return;
    }
    details->document()->setUndoRedoEnabled(false);
    auto *filler = new QTimer(&box);
    QObject::connect(filler, &QTimer::timeout, details, [=, done = first]() mutable {
        const qsizetype end = linesEnd(text, done, sliceLines, sliceChars);
        QTextCursor cursor(details->document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(text.mid(done, end - done));
        done = end;
        if (done == text.size())
            filler->stop();
    });
    filler->start(0);
}

void tcrellum::showRunError(const QString &text)
{
    QString next = text;
    for (;;) {
        ++openErrorBoxes;
        const ErrorBoxText shown = errorBoxText(next);
        if (shown.details.isNull()) {
            QMessageBox::warning(this, QStringLiteral("Run error"), next,
                                 QMessageBox::Ok, QMessageBox::NoButton);
        } else {
            // The start of a long text as it is, however it begins; all of it in the details.
            QMessageBox box(QMessageBox::Warning, QStringLiteral("Run error"), shown.text,
                            QMessageBox::Ok, this);
            box.setTextFormat(Qt::PlainText);
            setDetailsInSlices(box, shown.details);
            box.exec();
        }
        --openErrorBoxes;
        if (heldErrors.isEmpty())
            return;
        next = heldErrors.join(QString());
        heldErrors.clear();
    }
}

void tcrellum::failederr()
{
    // A crash or kill is reported once, by done().
    if (process->error() == QProcess::Crashed)
        return;
    QMessageBox::warning(this, QStringLiteral("Failed to run"),
                         QStringLiteral("Failure in dtolvan7 run:\n") + process->errorString(),
                         QMessageBox::Ok, QMessageBox::NoButton);
}
