/*
 * Tests the dtolvan7 core with Qt Test: argument and thread-count parsing, the weighted sampler
 * that draws point schemes on a TD1 by TD2 grid, the scorer, ranking and number formatting, the
 * result files, printable escaping and progress reporting. Each slot ending in _data fills a
 * table, and the slot of the same name reads it row by row with QFETCH. The two helpers in the
 * first anonymous namespace build an argv array and a parameter set with the fixed seed 99. Grid
 * points are single indices k = k1 * TD2 + k2, as quarterCounts and formatPoint show. Randomized
 * checks use fixed seeds and tolerances sized to their sample counts, so each run gives the same
 * results.
 */
#include "output.h"
#include "params.h"
#include "progress.h"
#include "run.h"
#include "sampler.h"
#include "scorer.h"

#include <QtTest/QtTest>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <csignal>
#include <set>
#include <sys/resource.h>
#include <thread>

using namespace dtolvan7;

// Registers the three vector types so that addColumn and QFETCH can carry them as table columns.
Q_DECLARE_METATYPE(std::vector<std::uint32_t>)
Q_DECLARE_METATYPE(std::vector<std::int64_t>)
Q_DECLARE_METATYPE(std::vector<double>)

namespace {

using Points = std::vector<std::uint32_t>;

// Builds a C-style argv with "dtolvan7" as argv[0], so args[0] becomes argument 1, which is the
// 1-based numbering that parseBad's error messages use.
ParseResult parse(const QStringList &args)
{
    std::vector<std::string> storage{"dtolvan7"};
    for (const QString &a : args)
        storage.push_back(a.toStdString());
    // Pointers are taken only after storage is complete, because growing storage could move the
    // strings and leave earlier c_str() pointers dangling; storage lives until parseArguments
    // returns.
    std::vector<const char *> argv;
    for (const auto &s : storage)
        argv.push_back(s.c_str());
    return parseArguments(int(argv.size()), argv.data());
}

// Kestrove's defaults with some fields replaced.
Params params(double f, int td1, int td2, double rate1, bool ct1, double rate2 = 1, bool ct2 = false)
{
    Params p;
    p.fraction = f;
    p.td1 = td1;
    p.td2 = td2;
    // The last two fields multiply to the width in hertz: 81 * 60 = 4860, as parseGood checks
    // through widthHz. drawFollowsWeights sets the same fields by name as observeMHz and widthPpm.
    p.dim[0] = {rate1, ct1, 81, 60};
    p.dim[1] = {rate2, ct2, 81, 60};
    // A fixed seed keeps every test built on these parameters repeatable.
    p.seed = 99;
    return p;
}

} // namespace

// Qt Test runs each private slot as a test. A slot with a _data partner runs once per row of that
// partner's table.
class tst_Dtolvan7Core : public QObject
{
    Q_OBJECT

private slots:
    void parseGood_data();
    void parseGood();
    void parseBad_data();
    void parseBad();
    void threadCount_data();
    void threadCount();
    void pointCount_data();
    void pointCount();

    void exponentialMoments();
    void drawShape_data();
    void drawShape();
    void drawFollowsWeights();
    void drawMatchesSuccessive_data();
    void drawMatchesSuccessive();
    void drawsAsBefore_data();
    void drawsAsBefore();
    void densityLeansEarly();
    void densityFlatWithConstantTime();
    void densityTwoDimensions();

    void knownMasks_data();
    void knownMasks();
    void workspaceReuse();

    void ranking_data();
    void ranking();
    void scoresAsPrinted();
    void threadsAgree();
    void usefulThreads_data();
    void usefulThreads();
    void redrawsAgree();
    void formats();
    void temporaryFiles_data();
    void temporaryFiles();
    void printable_data();
    void printable();

    void progressValues_data();
    void progressValues();
    void progressPaced_data();
    void progressPaced();
    void stages_data();
    void stages();
};

void tst_Dtolvan7Core::parseGood_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<double>("fraction");
    QTest::addColumn<int>("td2");
    QTest::addColumn<qint64>("schemes");
    QTest::addColumn<quint64>("seed");
    QTest::addColumn<QString>("dir");

    // List positions here are 0-based: 0 is the fraction, 2 is TD2, 11 is the seed and 12 is the
    // number of schemes, as the rows that change them show. With these 14 arguments no directory
    // is given, so outputDir stays empty.
    const QStringList defaults = QString("0.6 256 1 50 1 0 0 81 1 60 1 0 100 0").split(' ');
    QTest::newRow("defaults") << defaults << 0.6 << 1 << qint64(100) << quint64(0) << QString();
    // mid(0, 14) is the whole list, and appending adds a 15th argument, the output directory. The
    // space survives because each argv entry is passed whole.
    QTest::newRow("with dir") << (defaults.mid(0, 14) << "/tmp/x y") << 0.6 << 1 << qint64(100)
                              << quint64(0) << "/tmp/x y";
    QStringList big = defaults;
    big[12] = "1e+06";   // how %g writes a million
    QTest::newRow("schemes 1e+06") << big << 0.6 << 1 << qint64(1000000) << quint64(0) << QString();
    QStringList full = defaults;
    full[0] = "1";
    full[2] = "64";
    // This is 2^64 - 1, the largest 64-bit unsigned seed; parseBad checks that one more is
    // refused.
    full[11] = "18446744073709551615";
    QTest::newRow("f 1, 2D, largest seed") << full << 1.0 << 64 << qint64(100)
                                           << quint64(18446744073709551615ULL) << QString();
}

void tst_Dtolvan7Core::parseGood()
{
    QFETCH(QStringList, args);
    const ParseResult r = parse(args);
    QVERIFY2(r.ok, r.error.c_str());
    QFETCH(double, fraction);
    QFETCH(int, td2);
    QFETCH(qint64, schemes);
    QFETCH(quint64, seed);
    QFETCH(QString, dir);
    // TD1, the first rate and the first width are checked on every row because no row changes
    // them.
    QCOMPARE(r.params.fraction, fraction);
    QCOMPARE(r.params.td1, 256);
    QCOMPARE(r.params.td2, td2);
    QCOMPARE(r.params.dim[0].rate, 50.0);
    QCOMPARE(r.params.dim[0].widthHz(), 60.0 * 81.0);
    QCOMPARE(r.params.schemes, schemes);
    QCOMPARE(r.params.seed, seed);
    QCOMPARE(QString::fromStdString(r.params.outputDir), dir);
}

void tst_Dtolvan7Core::parseBad_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("expects");

    // index is 1-based as in the error message, so it is one more than the list position it
    // replaces. expects is a fragment the message must contain.
    QTest::newRow("f comma") << 1 << "0,6" << "greater than 0 and at most 1";
    QTest::newRow("f trailing") << 1 << "0.6x" << "greater than 0 and at most 1";
    QTest::newRow("f nan") << 1 << "nan" << "greater than 0 and at most 1";
    QTest::newRow("f empty") << 1 << "" << "greater than 0 and at most 1";
    QTest::newRow("TD1 fraction") << 2 << "2.5" << "whole number from 1";
    QTest::newRow("TD1 leading blank") << 2 << " 256" << "whole number from 1";
    QTest::newRow("TD2 huge") << 3 << "70000" << "more than 16777216";
    QTest::newRow("rate inf") << 4 << "inf" << "at least 0";
    QTest::newRow("flag 0.5") << 7 << "0.5" << "0 or 1";
    QTest::newRow("MHz negative") << 9 << "-81" << "greater than 0";
    QTest::newRow("seed fraction") << 12 << "1.5" << "whole number of at least 0";
    QTest::newRow("seed too big") << 12 << "18446744073709551616" << "whole number of at least 0";
    QTest::newRow("schemes over limit") << 13 << "1e+08" << "from 1 to 10000000";
    QTest::newRow("dir empty") << 15 << "" << "must not be empty";
    // Control characters in a bad value appear escaped in the message, which keeps the message on
    // one line as parseBad requires.
    QTest::newRow("f with newline") << 1 << "0.6\n1" << "got \"0.6\\n1\"";
    QTest::newRow("TD2 with tab") << 3 << "\t2" << "got \"\\t2\"";
}

void tst_Dtolvan7Core::parseBad()
{
    QFETCH(int, index);
    QFETCH(QString, value);
    QFETCH(QString, expects);
    // Fifteen valid arguments, the last being the output directory, so the replaced value is the
    // only fault in each row.
    QStringList args = QString("0.6 256 1 50 1 0 0 81 1 60 1 0 100 0 out").split(' ');
    args[index - 1] = value;
    const ParseResult r = parse(args);
    QVERIFY(!r.ok);
    const QString message = QString::fromStdString(r.error);
    // For example, the row "seed fraction" must give a message beginning "dtolvan7: argument 12
    // (".
    QVERIFY2(message.startsWith(QString("dtolvan7: argument %1 (").arg(index)), qPrintable(message));
    QVERIFY2(message.contains(expects), qPrintable(message));
    QVERIFY(!message.contains('\n'));
}

void tst_Dtolvan7Core::threadCount_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("expected");   // 0: rejected
    QTest::newRow("unset") << QByteArray() << 5;
    QTest::newRow("empty") << QByteArray("") << 5;
    QTest::newRow("3") << QByteArray("3") << 3;
    QTest::newRow("0") << QByteArray("0") << 0;
    QTest::newRow("-2") << QByteArray("-2") << 0;
    QTest::newRow("two") << QByteArray("two") << 0;
    QTest::newRow("1.5") << QByteArray("1.5") << 0;
}

void tst_Dtolvan7Core::threadCount()
{
    QFETCH(QByteArray, text);
    QFETCH(int, expected);
    std::string error;
    // A null pointer is passed when the variable is unset. Both that case and an empty value fall
    // back to the default of 5 given here. A rejected value returns 0 and sets an error that names
    // DTOLVAN7_THREADS, while an accepted one leaves the error empty; the compare below checks
    // both directions.
    const int got = parseThreadCount(text.isNull() ? nullptr : text.constData(), 5, error);
    QCOMPARE(got, expected);
    QCOMPARE(error.empty(), expected != 0);
    if (expected == 0)
        QVERIFY(QString::fromStdString(error).contains("DTOLVAN7_THREADS"));
}

void tst_Dtolvan7Core::pointCount_data()
{
    QTest::addColumn<double>("f");
    QTest::addColumn<int>("td1");
    QTest::addColumn<int>("td2");
    QTest::addColumn<int>("n");
    // n is f * TD1 * TD2 rounded up: 0.6 * 256 = 153.6 gives 154, and 0.001 * 10 = 0.01 gives 1,
    // so a tiny fraction still yields one point.
    QTest::newRow("0.6 of 256") << 0.6 << 256 << 1 << 154;   // 153.6
    QTest::newRow("0.25 of 64x32") << 0.25 << 64 << 32 << 512;
    QTest::newRow("tiny rounds up to 1") << 0.001 << 10 << 1 << 1;
    QTest::newRow("all") << 1.0 << 7 << 3 << 21;
}

void tst_Dtolvan7Core::pointCount()
{
    QFETCH(double, f);
    QFETCH(int, td1);
    QFETCH(int, td2);
    QFETCH(int, n);
    QCOMPARE(int(params(f, td1, td2, 0, false).pointCount()), n);
}

void tst_Dtolvan7Core::exponentialMoments()
{
    // Catches a wrong ziggurat table: mean, variance and the tail of Exp(1).
    Random random(7);
    // With 400000 draws the standard error of the mean is about 1/sqrt(400000) ≈ 0.0016, well
    // inside the 0.01 bound.
    const int count = 400000;
    double sum = 0, sum2 = 0;
    int beyond3 = 0, beyond8 = 0;
    for (int i = 0; i < count; ++i) {
        const double e = random.exponential();
        QVERIFY(e >= 0);
        sum += e;
        sum2 += e * e;
        beyond3 += e > 3;
        beyond8 += e > 8;
    }
    const double mean = sum / count;
    QVERIFY2(std::fabs(mean - 1) < 0.01, qPrintable(QString::number(mean)));
    // This is the variance, E[e^2] minus the squared mean, which is 1 for Exp(1).
    QVERIFY(std::fabs(sum2 / count - mean * mean - 1) < 0.03);
    // exp(-3) ≈ 0.0498 is the exact share of draws above 3.
    QVERIFY(std::fabs(double(beyond3) / count - std::exp(-3.0)) < 0.003);
    // Past the ziggurat's base (7.697): exp(-8) * 400000 = 134.
    QVERIFY2(beyond8 > 80 && beyond8 < 200, qPrintable(QString::number(beyond8)));
}

void tst_Dtolvan7Core::drawShape_data()
{
    QTest::addColumn<double>("f");
    QTest::addColumn<int>("td1");
    QTest::addColumn<int>("td2");
    QTest::addColumn<double>("rate");
    QTest::newRow("1D decay") << 0.25 << 256 << 1 << 50.0;
    // A rate of 1e6 makes the weights fall off almost at once. In "one point", 0.01 * 20 = 0.2
    // rounds up to 1, leaving only point 0.
    QTest::newRow("1D steep decay") << 0.5 << 300 << 1 << 1e6;
    QTest::newRow("2D") << 0.3 << 40 << 24 << 200.0;
    QTest::newRow("full") << 1.0 << 17 << 3 << 50.0;
    QTest::newRow("one point") << 0.01 << 20 << 1 << 50.0;
    QTest::newRow("grid of one") << 1.0 << 1 << 1 << 50.0;
}

void tst_Dtolvan7Core::drawShape()
{
    QFETCH(double, f);
    QFETCH(int, td1);
    QFETCH(int, td2);
    QFETCH(double, rate);
    const Params p = params(f, td1, td2, rate, false, rate);
    // ws is used unprepared and prepared goes through prepare(). The two must yield the same set
    // of points.
    const Sampler sampler(p);
    Sampler::Workspace ws, prepared;
    sampler.prepare(prepared);
    for (std::uint64_t scheme = 1; scheme <= 20; ++scheme) {
        Points points;
        sampler.draw(1234, scheme, ws, points);
        QCOMPARE(points.size(), p.pointCount());
        // Point 0 comes first in every draw, whatever the weights.
        QCOMPARE(points.front(), 0u);
        std::set<std::uint32_t> distinct(points.begin(), points.end());
        QCOMPARE(distinct.size(), points.size());
        // Indices run from 0 to gridSize() - 1, and the largest element of the sorted set bounds
        // all of them.
        QVERIFY(*distinct.rbegin() < p.gridSize());

        Points again;
        // A second draw into the same workspace must repeat the first exactly, order included, so
        // the workspace carries nothing from one draw to the next.
        sampler.draw(1234, scheme, ws, again);
        QCOMPARE(again, points);
        // The prepared workspace may return the points in another order, so only the sets are
        // compared.
        sampler.draw(1234, scheme, prepared, again);
        QCOMPARE(std::set<std::uint32_t>(again.begin(), again.end()), distinct);
        // schemePoints with a single scheme number returns the points in ascending order, which
        // equals the sorted set.
        QCOMPARE(schemePoints(sampler, 1234, std::int64_t(scheme)),
                 Points(distinct.begin(), distinct.end()));
    }
}

void tst_Dtolvan7Core::drawFollowsWeights()
{
    // One point besides 0 out of {1, 2, 3}: its chance must be its weight's share.
    Params p = params(0.5, 4, 1, 0, false);
    p.dim[0].observeMHz = 1;
    p.dim[0].widthPpm = 1;   // 1 Hz: t = k s
    p.dim[0].rate = std::log(2.0);   // weights 1/2, 1/4, 1/8
    const Sampler sampler(p);
    Sampler::Workspace ws;
    Points points;
    // hits is indexed by the drawn point 1..3. Slot 0 stays unused because point 0 is always the
    // first of the two.
    int hits[4] = {};
    const int draws = 40000;
    for (int s = 1; s <= draws; ++s) {
        sampler.draw(5, std::uint64_t(s), ws, points);
        // f = 0.5 of 4 points gives 2: point 0 and one more.
        QCOMPARE(points.size(), std::size_t(2));
        ++hits[points[1]];
    }
    // The weights 1/2, 1/4 and 1/8 sum to 7/8, so point 1's share is (1/2) / (7/8) = 4/7, point
    // 2's is 2/7 and point 3's is 1/7.
    const double expected[4] = {0, 4.0 / 7, 2.0 / 7, 1.0 / 7};
    // For 40000 draws at share 4/7 the standard error is sqrt(4/7 * 3/7 / 40000) ≈ 0.0025, so
    // 0.015 is about six of them.
    for (int k = 1; k < 4; ++k)
        QVERIFY2(std::fabs(double(hits[k]) / draws - expected[k]) < 0.015,
                 qPrintable(QString("k %1: %2").arg(k).arg(double(hits[k]) / draws)));
}

void tst_Dtolvan7Core::drawMatchesSuccessive_data()
{
    QTest::addColumn<double>("f");
    QTest::addColumn<int>("td1");
    QTest::addColumn<int>("td2");
    QTest::addColumn<double>("rate1");
    QTest::addColumn<double>("rate2");
    QTest::addColumn<bool>("ct2");
    // Steep weights end the alias draws early and leave a tail to the jumps;
    // a flat one stays with the alias table; 2D weights are not in index order.
    QTest::newRow("1D gentle") << 0.25 << 64 << 1 << 500.0 << 1.0 << false;
    QTest::newRow("1D steep") << 0.25 << 64 << 1 << 5000.0 << 1.0 << false;
    QTest::newRow("1D steep, most") << 0.7 << 48 << 1 << 3000.0 << 1.0 << false;
    QTest::newRow("1D flat") << 0.3 << 40 << 1 << 0.0 << 1.0 << false;
    // With f = 0.25, an 8 by 8 grid gives 16 points from 64, with both axes decaying at different
    // rates.
    QTest::newRow("2D") << 0.25 << 8 << 8 << 20000.0 << 8000.0 << false;
    // ct2 set makes the second axis flat, so the weights vary along the first axis only.
    QTest::newRow("2D, one flat") << 0.5 << 6 << 10 << 15000.0 << 1.0 << true;
}

void tst_Dtolvan7Core::drawMatchesSuccessive()
{
    // Inclusion frequencies against the definition: one weighted draw at a
    // time from the points not yet taken. Both sides are Monte Carlo with
    // fixed seeds; the bound is six standard deviations of the difference.
    QFETCH(double, f);
    QFETCH(int, td1);
    QFETCH(int, td2);
    QFETCH(double, rate1);
    QFETCH(double, rate2);
    QFETCH(bool, ct2);
    const Params p = params(f, td1, td2, rate1, false, rate2, ct2);
    const Sampler sampler(p);
    const std::size_t size = p.gridSize();
    // 20000 schemes per side; with a six-sigma bound, a chance failure at any one point is very
    // unlikely.
    const int schemes = 20000;

    std::vector<int> got(size, 0), want(size, 0);
    Sampler::Workspace ws, plain;   // as the runs draw; unprepared, selecting in place
    sampler.prepare(ws);
    Points points, same;
    for (int s = 1; s <= schemes; ++s) {
        // The prepared draw feeds the frequencies. The unprepared draw of the same seed and scheme
        // must pick the same set, which is compared after sorting both.
        sampler.draw(31, std::uint64_t(s), ws, points);
        for (std::uint32_t k : points)
            ++got[k];
        sampler.draw(31, std::uint64_t(s), plain, same);
        std::sort(points.begin(), points.end());
        std::sort(same.begin(), same.end());
        QCOMPARE(same, points);
    }
    // The reference uses its own generator and seed, so its draws are independent of the
    // sampler's.
    Random random(4242);
    std::vector<double> weight(size);
    for (int s = 0; s < schemes; ++s) {
        // Weights are reset from density() for every reference scheme because each pass zeroes the
        // ones it takes. Point 0 gets no weight since it is counted directly.
        for (std::size_t k = 1; k < size; ++k)
            weight[k] = density(p, k);
        double left = 0;
        for (std::size_t k = 1; k < size; ++k)
            left += weight[k];
        ++want[0];
        for (std::size_t i = 1; i < p.pointCount(); ++i) {
            // u falls uniformly within the total weight left. The walk subtracts weights until u
            // lands inside one of them.
            double u = random.uniform() * left;
            std::size_t k = 1;
            // Points already taken have weight 0 and are skipped. The condition k + 1 < size stops
            // the walk at the last index, so rounding that leaves u slightly above the remaining
            // sum still picks a valid point.
            while (k + 1 < size && (u > weight[k] || weight[k] == 0))
                u -= weight[k++];
            ++want[k];
            // Taking the chosen weight out of left and zeroing it confines the next draw to the
            // points not yet taken.
            left -= weight[k];
            weight[k] = 0;
        }
    }
    QCOMPARE(got[0], schemes);
    for (std::size_t k = 1; k < size; ++k) {
        const double a = double(got[k]) / schemes, b = double(want[k]) / schemes;
        // pq is the pooled p(1 - p) of the two frequencies, floored at 1/schemes so that points
        // almost never picked still get a nonzero bound. The difference of two independent
        // frequencies has variance 2pq/schemes.
        const double pq = std::max((a + b) / 2 * (1 - (a + b) / 2), 1.0 / schemes);
        const double bound = 6 * std::sqrt(2 * pq / schemes);
        QVERIFY2(std::fabs(a - b) < bound,
                 qPrintable(QString("k %1: %2 against %3").arg(k).arg(a).arg(b)));
    }
}

void tst_Dtolvan7Core::drawsAsBefore_data()
{
    // Schemes 1..3 of seed 77 as the first, single-threaded setup drew them
    // (FNV-1a of their sorted points): a seed gives the same files whatever
    // builds the tables. Grids of several ranges each, so that the threads
    // split them.
    QTest::addColumn<QString>("grid");   // f TD1 TD2 rate1 rate2 ct1 ct2
    QTest::addColumn<int>("threads");
    QTest::addColumn<quint64>("hash");
    const struct {
        const char *name, *grid;
        quint64 hash;
    } rows[] = {
        {"2D, sorted", "0.25 512 512 50 50 0 0", 14170130463224073123ULL},
        {"1D, in order", "0.25 300000 1 50 50 0 0", 15351124400132803491ULL},
        {"2D flat", "0.5 400 400 50 50 1 1", 2270924499255612019ULL},
        {"2D steep, long threshold search", "0.05 512 512 5000 3000 0 0", 16730985430221406942ULL},
        {"2D, one flat", "0.3 600 300 20 0 0 0", 8754575965611000828ULL},
        {"2D gentle, alias table", "0.6 500 400 3 2 0 0", 16141034763758003441ULL},
        {"Kestrove's defaults", "0.6 256 1 50 1 0 0", 16213265000675221818ULL},
        // Drawn by keys over the sorted order, not from the alias table as the
        // first row mostly is; k1 k2 and k2 k1 weigh the same, so the order
        // of ties within a bucket shows.
        {"2D, ties", "0.25 512 512 200 200 0 0", 4994676101344590170ULL},
    };
    // Each grid gets a row for 1 thread and a row for 7 threads, and both are checked against the
    // same hash.
    for (const auto &r : rows) {
        for (int threads : {1, 7})
            QTest::addRow("%s, %d threads", r.name, threads) << QString(r.grid) << threads << r.hash;
    }
}

void tst_Dtolvan7Core::drawsAsBefore()
{
    QFETCH(QString, grid);
    QFETCH(int, threads);
    QFETCH(quint64, hash);
    const QStringList v = grid.split(' ');
    // The grid string's order is f, TD1, TD2, rate1, rate2, ct1, ct2, so v[5] and v[6] are the
    // flags, reordered here to match the params() argument order.
    const Params p = params(v[0].toDouble(), v[1].toInt(), v[2].toInt(), v[3].toDouble(), v[5] == "1",
                            v[4].toDouble(), v[6] == "1");
    // The row's thread count goes to the Sampler constructor.
    const Sampler sampler(p, threads);
    // Each point of schemes 1, 2 and 3 is folded in turn with an xor and a multiply from the fixed
    // start value, so both the sets and the order within each returned list affect the hash.
    std::uint64_t h = 1469598103934665603ULL;
    for (const Points &points : schemePoints(sampler, 77, {1, 2, 3}, 2)) {
        for (std::uint32_t k : points)
            h = (h ^ k) * 1099511628211ULL;
    }
    QCOMPARE(quint64(h), hash);
}

namespace {

// Picks per quarter of dimension `axis` over many schemes.
std::vector<int> quarterCounts(const Params &p, int axis, int schemes)
{
    const Sampler sampler(p);
    Sampler::Workspace ws;
    Points points;
    std::vector<int> quarters(4, 0);
    // size is the extent of the chosen axis.
    const int size = axis == 0 ? p.td1 : p.td2;
    for (int s = 1; s <= schemes; ++s) {
        sampler.draw(2024, std::uint64_t(s), ws, points);
        for (std::uint32_t k : points) {
            // Since k = k1 * TD2 + k2, k / TD2 is the first coordinate and k % TD2 the second;
            // with TD2 = 1 the first coordinate is k itself.
            const int coordinate = axis == 0 ? int(k) / p.td2 : int(k) % p.td2;
            // coordinate * 4 / size maps 0..size-1 onto 0..3. With size 256, coordinate 200 gives
            // 800 / 256 = 3.
            ++quarters[std::size_t(coordinate * 4 / size)];
        }
    }
    return quarters;
}

QString show(const std::vector<int> &v)
{
    // Joins the counts with spaces for a failure message.
    QStringList parts;
    for (int x : v)
        parts << QString::number(x);
    return parts.join(' ');
}

} // namespace

void tst_Dtolvan7Core::densityLeansEarly()
{
    // 256 points over 4860 Hz: t runs to 52.7 ms, exp(-50 t) falls to 0.07.
    const std::vector<int> q = quarterCounts(params(0.25, 256, 1, 50, false), 0, 300);
    // 0.25 of 256 gives 64 points per scheme, so 300 schemes give 19200 picks to count.
    QVERIFY2(q[0] > q[1] && q[1] > q[2] && q[2] > q[3], qPrintable(show(q)));
    QVERIFY2(q[0] > 2 * q[3], qPrintable(show(q)));
}

void tst_Dtolvan7Core::densityFlatWithConstantTime()
{
    // With constant time set, a rate of 500 must not tilt the picks: each quarter stays within 10%
    // of the mean of the four.
    const std::vector<int> q = quarterCounts(params(0.25, 256, 1, 500, true), 0, 300);
    const double mean = (q[0] + q[1] + q[2] + q[3]) / 4.0;
    for (int c : q)
        QVERIFY2(std::fabs(c - mean) < 0.1 * mean, qPrintable(show(q)));
}

void tst_Dtolvan7Core::densityTwoDimensions()
{
    // Decay along the first dimension only; the second is constant time.
    const Params p = params(0.25, 32, 32, 600, false, 500, true);
    // 0.25 of 32 * 32 gives 256 points per scheme, counted over 200 schemes along each axis.
    const std::vector<int> first = quarterCounts(p, 0, 200);
    const std::vector<int> second = quarterCounts(p, 1, 200);
    QVERIFY2(first[0] > 2 * first[3], qPrintable(show(first)));
    const double mean = (second[0] + second[1] + second[2] + second[3]) / 4.0;
    for (int c : second)
        QVERIFY2(std::fabs(c - mean) < 0.1 * mean, qPrintable(show(second)));
    // Point 0 has density 1 because both coordinates are 0. Index 32 + 7 is k1 = 1, k2 = 7, and
    // the flat second axis leaves only the first axis's factor.
    QCOMPARE(density(p, 0), 1.0);
    // k1 = 1: t = 1/4860 s.
    QVERIFY(std::fabs(density(p, 32 + 7) - std::exp(-600.0 / 4860)) < 1e-12);
}

void tst_Dtolvan7Core::knownMasks_data()
{
    QTest::addColumn<int>("td1");
    QTest::addColumn<int>("td2");
    QTest::addColumn<Points>("points");
    QTest::addColumn<double>("expected");

    // every(size, step) lists 0, step, 2 * step, and so on, below size.
    auto every = [](int size, int step) {
        Points v;
        for (int k = 0; k < size; k += step)
            v.push_back(std::uint32_t(k));
        return v;
    };
    // The expected values equal the largest transform magnitude away from the zero frequency
    // divided by the point count. A full grid gives 0, and every other point of 8 gives 4 / 4 = 1
    // at the middle frequency.
    QTest::newRow("1D full") << 8 << 1 << every(8, 1) << 0.0;
    QTest::newRow("1D every other") << 8 << 1 << every(8, 2) << 1.0;
    // Larger grids too: the transform's output half must be read exactly.
    QTest::newRow("1D every fourth of 256") << 256 << 1 << every(256, 4) << 1.0;
    // A single point has magnitude 1 at every frequency, so its score is 1 wherever it sits, as
    // the next row checks with point 9.
    QTest::newRow("1D single") << 16 << 1 << Points{0} << 1.0;
    QTest::newRow("1D single late") << 16 << 1 << Points{9} << 1.0;
    // |1 + exp(-i pi k/2)| peaks at sqrt 2 beside 2.
    QTest::newRow("1D two of four") << 4 << 1 << Points{0, 1} << std::sqrt(0.5);
    // Odd length: |1 + exp(-4 pi i k/5)| = 2|cos(2 pi k/5)|, largest at k = 2.
    QTest::newRow("1D odd") << 5 << 1 << Points{0, 2} << std::cos(M_PI / 5);
    QTest::newRow("2D full") << 4 << 6 << every(24, 1) << 0.0;
    // These are rows k1 = 0 and k1 = 2 of a 4 by 6 grid, indices 0-5 and 12-17. The mask repeats
    // every two rows, which gives full height at half of the first axis's frequencies.
    QTest::newRow("2D every other row") << 4 << 6 << Points{0, 1, 2, 3, 4, 5, 12, 13, 14, 15, 16, 17} << 1.0;
    QTest::newRow("2D every other column") << 4 << 6 << every(24, 2) << 1.0;
    QTest::newRow("2D single") << 4 << 6 << Points{7} << 1.0;
    // Two neighbours in a row: constant along the first axis, so that axis peaks at 2.
    QTest::newRow("2D pair in a row") << 4 << 4 << Points{0, 1} << 1.0;
    // A 1 by 1 grid has no frequency but zero, so its score is 0.
    QTest::newRow("grid of one") << 1 << 1 << Points{0} << 0.0;
}

void tst_Dtolvan7Core::knownMasks()
{
    QFETCH(int, td1);
    QFETCH(int, td2);
    QFETCH(Points, points);
    QFETCH(double, expected);
    const Scorer scorer(td1, td2);
    // The workspace is built from the scorer it serves.
    Scorer::Workspace ws(scorer);
    const double got = scorer.score(ws, points.data(), points.size());
    // The 1e-12 tolerance allows for rounding in the transform, and 17 significant digits in the
    // message show the exact value on failure.
    QVERIFY2(std::fabs(got - expected) < 1e-12, qPrintable(QString::number(got, 'g', 17)));
}

void tst_Dtolvan7Core::workspaceReuse()
{
    // A workspace must come back clean: scores must not depend on the one before.
    const Scorer scorer(16, 8);
    Scorer::Workspace used(scorer);
    const Points a{0, 5, 17, 40, 99};
    const Points b{0, 3, 64, 127};
    // a is scored first and b second in the same workspace. b must then match a fresh workspace's
    // score, and a scored again must match its first result.
    const double first = scorer.score(used, a.data(), a.size());
    const double second = scorer.score(used, b.data(), b.size());
    Scorer::Workspace fresh(scorer);
    QCOMPARE(scorer.score(fresh, b.data(), b.size()), second);
    QCOMPARE(scorer.score(used, a.data(), a.size()), first);
}

void tst_Dtolvan7Core::ranking_data()
{
    QTest::addColumn<std::vector<double>>("scores");
    QTest::addColumn<int>("most");
    QTest::addColumn<std::vector<std::int64_t>>("expected");
    // Scheme numbers are 1-based positions in scores. Lower scores rank first and ties go to the
    // lower scheme: 0.1 is scheme 5, then the 0.2 pair 2 and 4, then the 0.5 pair 1 and 3, then
    // scheme 6.
    QTest::newRow("ties by scheme") << std::vector<double>{0.5, 0.2, 0.5, 0.2, 0.1, 0.9} << 10
                                    << std::vector<std::int64_t>{5, 2, 4, 1, 3, 6};
    // most keeps only the first entries of the full ranking.
    QTest::newRow("best three") << std::vector<double>{0.5, 0.2, 0.5, 0.2, 0.1, 0.9} << 3
                                << std::vector<std::int64_t>{5, 2, 4};
    // Apart only past the sixth decimal: printed alike, so a tie.
    QTest::newRow("alike as printed") << std::vector<double>{0.9987953, 0.9987950001, 0.9987946, 0.3}
                                      << 4 << std::vector<std::int64_t>{4, 1, 2, 3};
    // 0.0078125 is exactly half a millionth past 0.007812: printed 0.007812.
    QTest::newRow("exact half rounds to even") << std::vector<double>{0.0078126, 0.0078125, 0.007812}
                                               << 3 << std::vector<std::int64_t>{2, 3, 1};
    // most = 0 gives an empty list.
    QTest::newRow("none wanted") << std::vector<double>{0.1} << 0 << std::vector<std::int64_t>{};
}

void tst_Dtolvan7Core::ranking()
{
    QFETCH(std::vector<double>, scores);
    QFETCH(int, most);
    QFETCH(std::vector<std::int64_t>, expected);
    // Scores are compared as printed with six decimals. In "alike as printed" the first three all
    // print 0.998795, so they tie behind scheme 4's 0.3 and follow in scheme order.
    QCOMPARE(rankSchemes(scores, std::size_t(most)), expected);
}

void tst_Dtolvan7Core::scoresAsPrinted()
{
    // formatScore and the ranking key against printf, also at and around
    // the halves where rounding is decided.
    Random random(3);
    // Fixed edge values near rounding boundaries, including an exact binary half at the sixth
    // decimal and a number with three integer digits.
    std::vector<double> values{0, 1, 0.0078125, 0.5, 0.9999995, 0.0000005, 0.0000015, 123.4567895};
    for (int i = 0; i < 200000; ++i) {
        const double u = random.uniform();
        values.push_back(u);
        // half is the midpoint between the two millionths around u. It and its two neighbouring
        // doubles test the rounding decision from both sides.
        const double half = (std::floor(u * 1e6) + 0.5) / 1e6;
        values.push_back(half);
        values.push_back(std::nextafter(half, 0.0));
        values.push_back(std::nextafter(half, 1.0));
    }
    for (double v : values) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "%.6f", v);
        QCOMPARE(formatScore(v), std::string(expected));
        std::string digits(expected);
        // Dropping the point from the printf text gives the score in millionths: "0.007812"
        // becomes "0007812", which stoll reads as 7812.
        digits.erase(digits.find('.'), 1);
        QCOMPARE(scoreMicros(v), std::int64_t(std::stoll(digits)));
    }
}

void tst_Dtolvan7Core::threadsAgree()
{
    const Params p = params(0.3, 24, 16, 100, false, 40);
    const Sampler sampler(p);
    const Scorer scorer(p.td1, p.td2);
    std::vector<std::int64_t> ticks;
    // Seed 77 over 500 schemes on one thread gives the reference scores.
    const auto one = scoreSchemes(sampler, scorer, 77, 500, 1);
    // The callback receives the number of schemes done so far. Its values must never decrease and
    // must end at 500.
    const auto three = scoreSchemes(sampler, scorer, 77, 500, 3,
                                    [&](std::int64_t done) { ticks.push_back(done); });
    QCOMPARE(three, one);
    QVERIFY(!ticks.empty());
    QVERIFY(std::is_sorted(ticks.begin(), ticks.end()));
    QCOMPARE(ticks.back(), std::int64_t(500));
    // No thread: the calling thread alone, telling as it goes.
    std::vector<std::int64_t> aloneTicks;
    // A thread count of 0 runs on the caller. More than two ticks, the first below 500, show that
    // progress is reported during the run and not only at its end.
    QCOMPARE(scoreSchemes(sampler, scorer, 77, 500, 0,
                          [&](std::int64_t done) { aloneTicks.push_back(done); }), one);
    QVERIFY(aloneTicks.size() > 2 && aloneTicks.front() < 500);
    // A different seed must give different scores, which shows the seed reaches the draws.
    const auto other = scoreSchemes(sampler, scorer, 78, 500, 2);
    QVERIFY(other != one);
    // Element s-1 is scheme s's score.
    Scorer::Workspace ws(scorer);
    // Redrawing one scheme alone and scoring it must reproduce the batch score exactly, so both
    // paths draw the same points.
    const Points points = schemePoints(sampler, 77, 321);
    QCOMPARE(scorer.score(ws, points.data(), points.size()), one[320]);
}

void tst_Dtolvan7Core::usefulThreads_data()
{
    QTest::addColumn<int>("requested");
    QTest::addColumn<qint64>("schemes");
    QTest::addColumn<int>("expected");
    QTest::newRow("plenty of schemes") << 8 << qint64(10000000) << 8;
    // 16 schemes give 2 threads and 17 give 3. The rows fit one thread per 8 schemes or part of 8,
    // capped by the request.
    QTest::newRow("16 schemes") << 8 << qint64(16) << 2;
    QTest::newRow("17 schemes") << 8 << qint64(17) << 3;
    QTest::newRow("one scheme") << 8 << qint64(1) << 1;
    QTest::newRow("one thread asked") << 1 << qint64(1000) << 1;
}

void tst_Dtolvan7Core::usefulThreads()
{
    QFETCH(int, requested);
    QFETCH(qint64, schemes);
    QFETCH(int, expected);
    QCOMPARE(dtolvan7::usefulThreads(requested, schemes), expected);
}

void tst_Dtolvan7Core::redrawsAgree()
{
    const Params p = params(0.3, 24, 16, 100, false, 40);
    const Sampler sampler(p);
    // The scheme numbers are out of order and not contiguous, and results come back in the order
    // asked.
    const std::vector<std::int64_t> schemes{9, 3, 400, 1, 77};
    std::int64_t lastTick = -1;
    // The callback's last value must equal the number of schemes redrawn.
    const auto points = schemePoints(sampler, 5, schemes, 3, [&](std::int64_t done) { lastTick = done; });
    QCOMPARE(points.size(), schemes.size());
    for (std::size_t i = 0; i < schemes.size(); ++i)
        QCOMPARE(points[i], schemePoints(sampler, 5, schemes[i]));
    QCOMPARE(lastTick, std::int64_t(schemes.size()));
}

void tst_Dtolvan7Core::formats()
{
    // formatNumber matches printf's %g: six significant digits, with exponent form for 1e6.
    QCOMPARE(formatNumber(0.6), std::string("0.6"));
    QCOMPARE(formatNumber(256), std::string("256"));
    QCOMPARE(formatNumber(1e6), std::string("1e+06"));
    QCOMPARE(formatNumber(0.000123456789), std::string("0.000123457"));
    QCOMPARE(formatScore(0.1234564), std::string("0.123456"));
    QCOMPARE(formatScore(1), std::string("1.000000"));
    // Scheme numbers are zero-padded to six digits and written in full when longer.
    QCOMPARE(schemeFile(42), std::string("nuslists/nuslist_000042"));
    QCOMPARE(schemeFile(1234567), std::string("nuslists/nuslist_1234567"));
    // With TD2 = 1 a point prints as one number. Otherwise it prints as k / TD2 and k % TD2, so 7
    // * 32 + 5 gives "7 5".
    QCOMPARE(formatPoint(7, 1), std::string("7"));
    QCOMPARE(formatPoint(7 * 32 + 5, 32), std::string("7 5"));
}

void tst_Dtolvan7Core::temporaryFiles_data()
{
    // Files unnamed until complete, as where the file system allows, or named
    // from the start, as elsewhere; written whole, or cut short by the file
    // size limit at scores.out.
    QTest::addColumn<bool>("named");
    QTest::addColumn<qint64>("sizeLimit");   // -1: none
    QTest::newRow("unnamed") << false << qint64(-1);
    QTest::newRow("named") << true << qint64(-1);
    QTest::newRow("unnamed, past the size limit") << false << qint64(300);
    QTest::newRow("named, past the size limit") << true << qint64(300);
}

void tst_Dtolvan7Core::temporaryFiles()
{
    QFETCH(bool, named);
    QFETCH(qint64, sizeLimit);
    Params p = params(0.25, 16, 1, 1, false);
    // 30 schemes, of which the best 10 are ranked.
    p.schemes = 30;
    std::vector<double> scores;
    // (i * 7) % 30 runs through 0..29 once each because 7 and 30 share no factor, so the 30 scores
    // from 0.50 to 0.79 are all distinct.
    for (int i = 0; i < p.schemes; ++i)
        scores.push_back(0.5 + 0.01 * ((i * 7) % 30));
    std::vector<Ranked> ranked;
    for (std::int64_t s : rankSchemes(scores, 10))
        ranked.push_back({s, scores[std::size_t(s - 1)], {0, 3, 5, 9}});

    QTemporaryDir dir;
    std::string error;
    OutputFolder out;
    QVERIFY2(prepareOutput(dir.path().toStdString(), out, error), error.c_str());
    // Rows with unnamed files need file system support, which prepareOutput reports in
    // out.score.unnamed.
    if (!named && !out.score.unnamed)
        QSKIP("no unnamed files on this file system");
    if (named)
        out.score.unnamed = out.lists.unnamed = false;

    // The old limit is saved so it can be restored right after writing.
    rlimit before{};
    ::getrlimit(RLIMIT_FSIZE, &before);
    // SIGXFSZ is ignored so that passing the limit makes the write fail with "File too large"
    // instead of ending the test process. The old handler is put back afterwards.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    if (sizeLimit >= 0) {
        // Only the soft limit is lowered; the hard limit stays as it was.
        const rlimit limit{rlim_t(sizeLimit), before.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    const bool written = writeResults(out, p, 1, scores, ranked, error);
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);

    auto entries = [&](const char *folder) {
        // Hidden and system entries are listed too, so a leftover temporary file would appear.
        return QDir(dir.filePath(folder)).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                                    | QDir::NoDotAndDotDot);
    };
    QStringList schedules;
    for (const Ranked &r : ranked)
        schedules << QString::fromStdString(schemeFile(r.scheme)).section('/', 1);
    schedules.sort();
    // The nuslists folder holds exactly the ten ranked files, even when the limit stops the
    // writing.
    QCOMPARE(entries("nuslists"), schedules);
    if (sizeLimit < 0) {
        QVERIFY2(written, error.c_str());
        // Only the two final names are present, with no temporary file left behind.
        QCOMPARE(entries("score"), QStringList({"nus_top.out", "scores.out"}));
        QFile f(dir.filePath("score/scores.out"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll().count('\n'), p.schemes);
    } else {
        QVERIFY(!written);
        // The error names the path of scores.out and ends with strerror's text for EFBIG.
        QVERIFY2(QByteArray::fromStdString(error).endsWith("/score/scores.out\": File too large"), error.c_str());
        // After the failure, score holds nothing: no partial scores.out, no nus_top.out and no
        // temporary file.
        QCOMPARE(entries("score"), QStringList());
    }
}

void tst_Dtolvan7Core::printable_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");
    // Printable ASCII passes through. Control bytes become C escapes or \xHH, and a backslash is
    // doubled so that escapes stay unambiguous.
    QTest::newRow("plain") << QByteArray("/tmp/a b") << QByteArray("/tmp/a b");
    QTest::newRow("newline") << QByteArray("a\nb") << QByteArray("a\\nb");
    QTest::newRow("CR, tab") << QByteArray("\r\t") << QByteArray("\\r\\t");
    QTest::newRow("escape, DEL") << QByteArray("\x1b[\x7f") << QByteArray("\\x1b[\\x7f");
    QTest::newRow("backslash") << QByteArray("a\\n") << QByteArray("a\\\\n");
    QTest::newRow("UTF-8 kept") << QByteArray("\xc3\xa9") << QByteArray("\xc3\xa9");
    QTest::newRow("UTF-8 of 3 and 4 bytes kept") << QByteArray("\xe2\x82\xac\xf0\x9f\x98\x80")
                                                 << QByteArray("\xe2\x82\xac\xf0\x9f\x98\x80");
    QTest::newRow("first and last past C1 kept") << QByteArray("\xc2\xa0\xf4\x8f\xbf\xbf")
                                                 << QByteArray("\xc2\xa0\xf4\x8f\xbf\xbf");
    // Valid UTF-8 sequences are kept whole. Bytes that do not form one, including C1 controls,
    // overlong forms, surrogates and cut-short sequences, are escaped byte by byte.
    QTest::newRow("C1 controls") << QByteArray("a\xc2\x80\xc2\x9b") << QByteArray("a\\xc2\\x80\\xc2\\x9b");
    QTest::newRow("last C1 control") << QByteArray("\xc2\x9f") << QByteArray("\\xc2\\x9f");
    QTest::newRow("lone continuation, FF") << QByteArray("\x9b[\xff") << QByteArray("\\x9b[\\xff");
    QTest::newRow("cut short") << QByteArray("\xe2\x82") << QByteArray("\\xe2\\x82");
    // A sequence cut short by an ASCII byte escapes only its own bytes, and the ASCII byte is
    // kept.
    QTest::newRow("cut short before ASCII") << QByteArray("\xc3x\xe2\x82y") << QByteArray("\\xc3x\\xe2\\x82y");
    QTest::newRow("overlong") << QByteArray("\xc0\xaf\xe0\x80\xaf") << QByteArray("\\xc0\\xaf\\xe0\\x80\\xaf");
    // ESC in four bytes, which a terminal that decodes it loosely would act on.
    QTest::newRow("overlong of four bytes") << QByteArray("\xf0\x80\x80\x9b")
                                            << QByteArray("\\xf0\\x80\\x80\\x9b");
    QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << QByteArray("\\xed\\xa0\\x80");
    QTest::newRow("past U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << QByteArray("\\xf4\\x90\\x80\\x80");
    // After an invalid byte, decoding resumes at the next byte, so a valid sequence right after it
    // is kept.
    QTest::newRow("bad then good") << QByteArray("\xff\xc3\xa9") << QByteArray("\\xff\xc3\xa9");
}

void tst_Dtolvan7Core::printable()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    QCOMPARE(QByteArray::fromStdString(dtolvan7::printable(text.toStdString())), expected);
}

void tst_Dtolvan7Core::progressValues_data()
{
    QTest::addColumn<std::vector<double>>("updates");
    QTest::addColumn<QList<QByteArray>>("writes");
    QTest::newRow("no updates") << std::vector<double>{} << QList<QByteArray>{"0", "100"};
    // Values are written as whole percents rounded down, so 0.578 gives 57. start() writes 0 and
    // finish() writes 100.
    QTest::newRow("rising") << std::vector<double>{0.05, 0.5, 0.578}
                            << QList<QByteArray>{"0", "5", "50", "57", "100"};
    // A value is written only when its percent rises: 0.2, the repeated 0.3 and 0.305 (still 30)
    // write nothing.
    QTest::newRow("only rising values") << std::vector<double>{0.3, 0.2, 0.3, 0.305, 0.31}
                                        << QList<QByteArray>{"0", "30", "31", "100"};
    // The last tick of the writing comes before the last file is in place.
    QTest::newRow("all done before finish") << std::vector<double>{0.5, 1.0, 1.0}
                                            << QList<QByteArray>{"0", "50", "99", "100"};
    // NaN and -1 write nothing, and 2 is held to 99 because 100 comes only from finish().
    QTest::newRow("NaN, below 0, past 1") << std::vector<double>{NAN, -1, 2}
                                          << QList<QByteArray>{"0", "99", "100"};
}

void tst_Dtolvan7Core::progressValues()
{
    // Every value to anything but a pipe: nothing there can join them.
    QFETCH(std::vector<double>, updates);
    QFETCH(QList<QByteArray>, writes);
    QList<QByteArray> got;
    // The callback receives each text as Progress would write it, and the texts are collected in
    // order.
    Progress progress([&](const std::string &text) { got << QByteArray::fromStdString(text); });
    progress.start();
    for (double f : updates)
        progress.update(f);
    progress.finish();
    QCOMPARE(got, writes);
}

void tst_Dtolvan7Core::progressPaced_data()
{
    // Steps: a fraction for update(), "read" (one read of the pipe), "close"
    // (the reader goes); then finish(), and a last read of what is left.
    QTest::addColumn<bool>("toFile");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QList<QByteArray>>("reads");   // a file: what it holds
    QTest::addColumn<int>("waitMs");
    QTest::addColumn<bool>("waits");                // finish() takes the whole bound
    QTest::addColumn<bool>("signalled");            // SIGPIPE raised before finish()
    // Each read picks up the value written since the previous read. 0.25 is not written while 20
    // waits unread in the pipe.
    QTest::newRow("reader keeps up") << false << QStringList{"read", "0.1", "read", "0.2", "0.25", "read"}
                                     << QList<QByteArray>{"0", "10", "20", "100"} << 20000 << false << false;
    QTest::newRow("unread value holds the rest back")
        << false << QStringList{"0.1", "0.2", "read", "0.3", "0.4", "read"}
        << QList<QByteArray>{"0", "30", "100"} << 20000 << false << false;
    // With "0" never read, finish() waits out the 100 ms bound and then writes 100 behind it, so
    // the last read gets "0100".
    QTest::newRow("reader never reads") << false << QStringList{"0.5"}
                                        << QList<QByteArray>{"0100"} << 100 << true << false;
    QTest::newRow("reader gone") << false << QStringList{"0.5", "close"} << QList<QByteArray>{}
                                 << 20000 << false << false;
    // The next update ends the run, though it would write nothing.
    QTest::newRow("reader gone, a value unread") << false << QStringList{"0.1", "close", "0.2"}
                                                 << QList<QByteArray>{} << 20000 << false << true;
    QTest::newRow("reader gone, no value due") << false << QStringList{"read", "close", "0"}
                                               << QList<QByteArray>{"0"} << 20000 << false << true;
    // FIONREAD on a file counts the bytes after the offset: not a reader.
    QTest::newRow("file with more after the offset") << true << QStringList{"0.1", "0.2"}
                                                     << QList<QByteArray>{"01020100xxxxxxxx"} << 20000 << false
                                                     << false;
}

void tst_Dtolvan7Core::progressPaced()
{
    QFETCH(bool, toFile);
    QFETCH(QStringList, steps);
    QFETCH(QList<QByteArray>, reads);
    QFETCH(int, waitMs);
    QFETCH(bool, waits);
    QFETCH(bool, signalled);
    // The temporary file must outlive the Progress that writes to it.
    QTemporaryFile file;
    int fds[2] = {-1, -1};
    if (toFile) {
        QVERIFY(file.open());
        file.write("xxxxxxxxxxxxxxxx");
        QVERIFY(file.flush());
        // The duplicate descriptor shares the file's offset. Seeking it to 0 after the 16 x's were
        // written makes Progress write from the start.
        fds[1] = ::dup(file.handle());
        QCOMPARE(::lseek(fds[1], 0, SEEK_SET), off_t(0));
    } else {
        // fds[0] is the read end and fds[1] the write end, which is given to Progress.
        QCOMPARE(::pipe(fds), 0);
    }
    // For the reader that has gone: SIGPIPE held pending, to be seen.
    sigset_t pipeSignal, before;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    // Blocking SIGPIPE keeps a write to a closed pipe from ending the process. The signal stays
    // pending for raised() to see.
    QCOMPARE(pthread_sigmask(SIG_BLOCK, &pipeSignal, &before), 0);
    auto raised = [&] {
        const timespec now{0, 0};
        // A zero timeout only polls: it takes a pending SIGPIPE if there is one and otherwise
        // returns at once.
        return sigtimedwait(&pipeSignal, nullptr, &now) == SIGPIPE;
    };
    QList<QByteArray> got;
    auto readSome = [&] {
        char buf[64];
        // One read of up to 64 bytes takes whatever is in the pipe. An empty pipe whose write end
        // is open would block here.
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0)
            got << QByteArray(buf, int(n));
    };
    {
        // The enclosing scope destroys Progress before the write end is closed below.
        Progress progress(fds[1], std::chrono::milliseconds(waitMs));
        progress.start();
        for (const QString &step : steps) {
            if (step == "read") {
                readSome();
            } else if (step == "close") {
                ::close(fds[0]);
                fds[0] = -1;
            } else {
                progress.update(step.toDouble());
            }
        }
        // This is checked before finish(), whose own writes could raise SIGPIPE as well.
        QCOMPARE(raised(), signalled);
        using Clock = std::chrono::steady_clock;
        const Clock::time_point start = Clock::now();
        progress.finish();
        const auto took = Clock::now() - start;
        // took reaches waitMs only when finish() waited out the whole bound for a reader.
        QCOMPARE(took >= std::chrono::milliseconds(waitMs), waits);
    }
    // Any SIGPIPE from finish() is taken here while the signal is still blocked, so unblocking
    // below cannot deliver it and end the process.
    raised();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(fds[1]);
    // For a file, the result is its whole content. For a pipe that is still open, one last read
    // takes what finish() left.
    if (toFile) {
        QFile written(file.fileName());
        QVERIFY(written.open(QIODevice::ReadOnly));
        got << written.readAll();
    }
    else if (fds[0] >= 0)
        readSome();
    if (fds[0] >= 0)
        ::close(fds[0]);
    QCOMPARE(got, reads);
}

void tst_Dtolvan7Core::stages_data()
{
    QTest::addColumn<std::vector<double>>("costs");
    QTest::addColumn<int>("stage");
    QTest::addColumn<double>("within");
    QTest::addColumn<double>("expected");
    // Costs 2, 1 and 1 total 4. A position is the cost of the earlier stages plus within times the
    // current stage's cost, over the total: half of the first stage is 1/4, and the start of the
    // second is 2/4.
    const std::vector<double> costs{2, 1, 1};
    QTest::newRow("start") << costs << 0 << 0.0 << 0.0;
    QTest::newRow("half of the first") << costs << 0 << 0.5 << 0.25;
    QTest::newRow("start of the second") << costs << 1 << 0.0 << 0.5;
    QTest::newRow("end of the last") << costs << 2 << 1.0 << 1.0;
    // A within value above 1 is held at 1.
    QTest::newRow("past the end counts as the end") << costs << 2 << 3.0 << 1.0;
    QTest::newRow("free stage") << std::vector<double>{1, 0, 1} << 1 << 0.5 << 0.5;
    // NaN counts as 0, leaving a total of 2, so stage 2 at half is (1 + 0 + 0.5) / 2 = 0.75.
    QTest::newRow("unknown cost counts as free") << std::vector<double>{1, NAN, 1} << 2 << 0.5 << 0.75;
}

void tst_Dtolvan7Core::stages()
{
    QFETCH(std::vector<double>, costs);
    QFETCH(int, stage);
    QFETCH(double, within);
    QFETCH(double, expected);
    // Stages is sized first, and each cost is set by index before a position is asked for.
    Stages stages(costs.size());
    for (std::size_t i = 0; i < costs.size(); ++i)
        stages.setCost(i, costs[i]);
    QCOMPARE(stages.at(std::size_t(stage), within), expected);
}

// No QApplication is created; these tests need no event loop.
QTEST_APPLESS_MAIN(tst_Dtolvan7Core)
#include "tst_dtolvan7core.moc"
