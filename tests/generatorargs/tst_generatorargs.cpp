/*
 * Checks how a set of run parameters becomes the generator's argument list, and how a double
 * becomes its decimal text. arguments() compares generatorArguments against a fixed 14-entry list,
 * with the output dir appended as a 15th entry when one is given. decimal() compares
 * generatorDecimal against expected strings. Rows flagged german first switch the process to a
 * decimal-comma locale, and must still give dots; when that locale is missing, both tests fail
 * rather than skip.
 */
#include "generatorargs.h"
#include "germanlocale.h"

#include <QApplication>
#include <QTest>

#include <cstdio>

// Lets RunParameters be a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(RunParameters)

namespace {

// The form's values when the window opens.
RunParameters defaults()
{
    // Rows built from these values change one field and the matching entry of defaultArgs.
    RunParameters p;
    p.td = 256;
    p.t2 = 50;
    p.nus = 0.6;
    p.constantTime = false;
    p.obsFreq = 81;
    p.sw = 60;
    p.schemes = 100;
    p.seed = 0;
    return p;
}

// The list defaults() must give: index 0 is nus, 1 td, 3 t2, 5 constantTime as 0 or 1, 7 obsFreq,
// 9 sw, 11 seed and 12 schemes, while the remaining entries stay the same in every row here.
const QStringList defaultArgs = {
    "0.6", "256", "1", "50", "1", "0", "0", "81", "1", "60", "1", "0", "100", "0",
};

} // namespace

class tst_GeneratorArgs : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void arguments_data();
    void arguments();
    void decimal_data();
    void decimal();
};

void tst_GeneratorArgs::cleanup()
{
    QVERIFY(QApplication::topLevelWidgets().isEmpty());
}

void tst_GeneratorArgs::arguments_data()
{
    QTest::addColumn<RunParameters>("parameters");
    QTest::addColumn<QString>("outputDir");
    QTest::addColumn<bool>("german");
    QTest::addColumn<QStringList>("expected");

    // A null output dir adds no entry to the list.
    QTest::newRow("defaults, no output dir") << defaults() << QString() << false << defaultArgs;
    QTest::newRow("output dir last") << defaults() << "/tmp/run 1" << false
                                     << (defaultArgs + QStringList{"/tmp/run 1"});

    // Not built from defaults(), so constantTime keeps the value RunParameters starts with, and
    // the expected list shows 0 there; nus 1.0 must come out as "1", with no trailing ".0".
    RunParameters largest;
    largest.td = 9999;
    largest.t2 = 99.99;
    largest.nus = 1.0;
    largest.obsFreq = 999.99;
    largest.sw = 99.99;
    largest.schemes = 100000;
    largest.seed = 999999999;
    QTest::newRow("largest")
        << largest << QString() << false
        << QStringList{"1", "9999", "1", "99.99", "1", "0", "0", "999.99", "1", "99.99", "1",
                       "999999999", "100000", "0"};

    RunParameters smallest;
    smallest.td = 1;
    smallest.t2 = 0.01;
    smallest.nus = 0.01;
    smallest.obsFreq = 0.01;
    smallest.sw = 0.01;
    smallest.schemes = 1;
    smallest.seed = 0;
    QTest::newRow("smallest")
        << smallest << QString() << false
        << QStringList{"0.01", "1", "1", "0.01", "1", "0", "0", "0.01", "1", "0.01", "1",
                       "0", "1", "0"};

    RunParameters ticked = defaults();
    ticked.constantTime = true;
    QStringList tickedArgs = defaultArgs;
    // Index 5 is the constantTime flag, so ticking it turns that entry from 0 to 1.
    tickedArgs[5] = "1";
    QTest::newRow("constant time") << ticked << QString() << false << tickedArgs;

    RunParameters nus = defaults();
    nus.nus = 0.05;
    QStringList nusArgs = defaultArgs;
    nusArgs[0] = "0.05";
    QTest::newRow("nus 0.05") << nus << QString() << false << nusArgs;

    // The dir is one argument as typed: no splitting, quoting or trimming.
    for (const QString &dir : {QStringLiteral("/tmp/my output dir"), QStringLiteral("   "),
                               QStringLiteral("/tmp/say \"hi\""),
                               QStringLiteral("/tmp/a;b $(x) 'c'")}) {
        QTest::addRow("output dir [%s]", qPrintable(dir))
            << defaults() << dir << false << (defaultArgs + QStringList{dir});
    }

    // The same lists as without the switch: the arguments never take the locale's decimal comma.
    QTest::newRow("decimal-comma locale") << defaults() << QString() << true << defaultArgs;
    QTest::newRow("decimal-comma locale, largest")
        << largest << "/tmp/out" << true
        << QStringList{"1", "9999", "1", "99.99", "1", "0", "0", "999.99", "1", "99.99", "1",
                       "999999999", "100000", "0", "/tmp/out"};
}

void tst_GeneratorArgs::arguments()
{
    QFETCH(RunParameters, parameters);
    QFETCH(QString, outputDir);
    QFETCH(bool, german);
    QFETCH(QStringList, expected);

    if (!german) {
        QCOMPARE(generatorArguments(parameters, outputDir), expected);
        return;
    }

    GermanLocale locale;
    // Fails rather than skips when de_DE.UTF-8 cannot be set, so a missing locale never lets these
    // rows pass unchecked.
    QVERIFY2(locale.switched(), "de_DE.UTF-8 is not installed");
    // The C library really writes a comma now, so a printf-based form would fail.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%g", 0.6);
    QCOMPARE(buf, "0,6");
    // Qt's default locale follows the switch too, so a QLocale-based form would also give commas.
    QCOMPARE(QLocale().toString(99.99), QStringLiteral("99,99"));

    QCOMPARE(generatorArguments(parameters, outputDir), expected);
}

void tst_GeneratorArgs::decimal_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("expected");

    QTest::newRow("0.6") << 0.6 << "0.6";
    QTest::newRow("50") << 50.0 << "50";
    QTest::newRow("0.05") << 0.05 << "0.05";
    QTest::newRow("999.99") << 999.99 << "999.99";
    QTest::newRow("1") << 1.0 << "1";
    QTest::newRow("99.99") << 99.99 << "99.99";
    QTest::newRow("0.01") << 0.01 << "0.01";
    // Six significant digits hide the binary rounding error of a sum.
    QTest::newRow("0.1 + 0.2") << 0.1 + 0.2 << "0.3";
    QTest::newRow("100000") << 100000.0 << "100000";
}

void tst_GeneratorArgs::decimal()
{
    QFETCH(double, value);
    QFETCH(QString, expected);

    // Each value is checked first in the starting locale, then under the comma locale, where it
    // must read the same.
    QCOMPARE(generatorDecimal(value), expected);

    GermanLocale locale;
    QVERIFY2(locale.switched(), "de_DE.UTF-8 is not installed");
    QCOMPARE(generatorDecimal(value), expected);
}

// With a QApplication, as the app has one: it sets the C library's locale.
QTEST_MAIN(tst_GeneratorArgs)
#include "tst_generatorargs.moc"
