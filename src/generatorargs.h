#ifndef GENERATORARGS_H
#define GENERATORARGS_H

#include <QString>
#include <QStringList>

// The acquisition parameters of one run, as read from the form.
struct RunParameters
{
    int td = 0;
    double t2 = 0;          // 1/T2* in s^-1
    double nus = 0;
    bool constantTime = false;
    double obsFreq = 0;     // MHz
    double sw = 0;          // ppm
    int schemes = 0;
    int seed = 0;
};

// A decimal as the generator reads it: six significant digits, shortest form,
// "." as the point and no grouping, whatever the user's locale.
QString generatorDecimal(double value);

// The generator's arguments (without the program). An empty output directory
// is left out, so the generator then gets 14 arguments instead of 15.
QStringList generatorArguments(const RunParameters &parameters, const QString &outputDir);

// Where the generator leaves its result for the given output directory.
QString resultFilePath(const QString &outputDir);

#endif
