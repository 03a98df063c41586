#include "tcrellum.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);

    // Never deleted: deleting it would take a still-running generator down with it.
    auto *window = new tcrellum;
    window->show();

    return app.exec();
}
