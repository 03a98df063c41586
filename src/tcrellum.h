#ifndef TCRELLUM_H
#define TCRELLUM_H

#include "resultfile.h"
#include "ui_tolvancrellum.h"

#include <QStringList>
#include <QWidget>

class QProcess;

// The main window: the parameter form, and the one generator process it drives.
class tcrellum : public QWidget, private Ui::tolvancrellum
{
    Q_OBJECT

public:
    tcrellum();
    ~tcrellum() override;

public slots:
    void dotolvan();
    void dtolvpath();
    void outputhere();
    void progress();
    void done();
    void extprockill();
    void programstart();
    void procerr();
    void failederr();

private:
    void showRunError(const QString &text);

    QProcess *process;

    // The result path of the running generator, and what stood there when it
    // started: a file that is still the same at its end was not written by it.
    QString startResultPath;
    FileStamp startResultStamp;

    // Each error box waits in a nested event loop; past this many, further
    // error output is held and shown together once a box closes.
    static constexpr int maxErrorBoxes = 10;
    int openErrorBoxes = 0;
    QStringList heldErrors;
};

#endif
