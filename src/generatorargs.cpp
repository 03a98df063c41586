#include "generatorargs.h"

QString generatorDecimal(double value)
{
    // QString::number never localises, unlike printf after QApplication has set the C locale.
    return QString::number(value, 'g', 6);
}

QStringList generatorArguments(const RunParameters &p, const QString &outputDir)
{
    QStringList args = {
        generatorDecimal(p.nus),
        QString::number(p.td),
        QStringLiteral("1"),
        generatorDecimal(p.t2),
        generatorDecimal(1.0),
        QString::number(p.constantTime ? 1 : 0),
        QStringLiteral("0"),
        generatorDecimal(p.obsFreq),
        generatorDecimal(1.0),
        generatorDecimal(p.sw),
        generatorDecimal(1.0),
        QString::number(p.seed),
        QString::number(p.schemes),
        QStringLiteral("0"),
    };
    if (!outputDir.isEmpty())
        args << outputDir;
    return args;
}

QString resultFilePath(const QString &outputDir)
{
    // Without an output directory the generator writes into its working
    // directory, which is ours.
    if (outputDir.isEmpty())
        return QStringLiteral("score/nus_top.out");
    return outputDir + QStringLiteral("/score/nus_top.out");
}
