// dtolvan7: draws NUS schedules, scores them by their point-spread function
// and writes the best. See README.md.
#include "output.h"
#include "params.h"
#include "progress.h"
#include "run.h"
#include "sampler.h"
#include "scorer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <malloc.h>
#include <random>
#include <thread>
#include <unistd.h>

using namespace dtolvan7;

namespace {

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that
// no file this run opens takes the place of a standard stream. False if
// /dev/null cannot be opened.
bool openStandardStreams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor, since those below are open.
        if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
            return false;
    }
    return true;
}

int fail(const std::string &message, int status)
{
    std::fprintf(stderr, "%s\n", message.c_str());
    return status;
}

std::uint64_t drawSeed()
{
    std::random_device device;
    std::uniform_int_distribution<std::uint64_t> pick(1, 999999999);
    return pick(device);
}

// Writing costs about this much a line (measured with the benchmark); the
// progress of a run weighs the writing by it.
constexpr double secondsPerLine = 30e-9;

} // namespace

int main(int argc, char **argv)
{
    // Before anything opens a file, which would else take a closed stream's place.
    if (!openStandardStreams())
        return fail("dtolvan7: cannot open /dev/null", 1);
    // A write past the file size limit then fails and is reported like any.
    std::signal(SIGXFSZ, SIG_IGN);

    const ParseResult parsed = parseArguments(argc, argv);
    if (!parsed.ok)
        return fail(parsed.error, 2);
    const Params &p = parsed.params;

    std::string error;
    const unsigned cores = std::thread::hardware_concurrency();
    int threads = parseThreadCount(std::getenv("DTOLVAN7_THREADS"), cores ? int(cores) : 1, error);
    if (threads == 0)
        return fail(error, 2);
    const int setupThreads = threads;
    threads = usefulThreads(threads, p.schemes);
#ifdef M_ARENA_MAX
    // A thread's first small allocation would reserve an arena of 64 MB of
    // address space; under a memory limit that costs a workspace each.
    mallopt(M_ARENA_MAX, 1);
#endif

    const std::filesystem::path dir = p.outputDir.empty() ? std::filesystem::path(".")
                                                          : std::filesystem::path(p.outputDir);
    OutputFolder out;
    if (!openOutput(dir, out, error))
        return fail(error, 1);

    bool setUp = false;
    try {
        const std::uint64_t seed = p.seed ? p.seed : drawSeed();
        // All that the first scheme needs, before anything in the folder
        // goes: a run short of memory for it leaves the earlier result.
        const Sampler sampler(p, setupThreads);
        const Scorer scorer(p.td1, p.td2);
        setUp = true;
        Scoring scoring(sampler, scorer, seed, p.schemes);
        if (!clearOutput(out, error))
            return fail(error, 1);
        // The folder is this run's now: 0 says so.
        Progress progress(STDOUT_FILENO);
        progress.start();

        // Scoring, redrawing the ranked schemes, writing; the first one's
        // pace, measured as it goes, sets the redraws' expected cost.
        const std::size_t rankedCount = std::size_t(std::min<std::int64_t>(10, p.schemes));
        // Redrawing a scheme of a small grid costs less than starting a
        // thread: the calling thread does them (0).
        const int redrawThreads = p.gridSize() < 65536 ? 0 : std::min(threads, int(rankedCount));
        Stages stages(3);
        stages.setCost(2, double(resultLines(p, rankedCount)) * secondsPerLine);
        auto show = [&](std::size_t stage, double within) {
            progress.update(stages.at(stage, within));
        };
        using Clock = std::chrono::steady_clock;
        const Clock::time_point start = Clock::now();
        auto since = [](Clock::time_point t) {
            return std::chrono::duration<double>(Clock::now() - t).count();
        };

        const std::vector<double> scores = scoring.run(threads, [&](std::int64_t done) {
            if (done > 0) {
                const double perScheme = since(start) / double(done);
                stages.setCost(0, perScheme * double(p.schemes));
                const double rounds = std::ceil(double(rankedCount) / std::max(redrawThreads, 1));
                stages.setCost(1, perScheme * threads * rounds);
            }
            show(0, double(done) / double(p.schemes));
        });
        stages.setCost(0, since(start));

        const std::vector<std::int64_t> best = rankSchemes(scores, rankedCount);
        std::vector<std::vector<std::uint32_t>> points = schemePoints(
            sampler, seed, best, redrawThreads, [&](std::int64_t done) {
                show(1, double(done) / double(best.size()));
            });
        std::vector<Ranked> ranked;
        for (std::size_t i = 0; i < best.size(); ++i)
            ranked.push_back({best[i], scores[std::size_t(best[i] - 1)], std::move(points[i])});

        const double lines = double(resultLines(p, ranked.size()));
        if (!writeResults(out, p, seed, scores, ranked, error, [&](std::int64_t done) {
                show(2, double(done) / lines);
            }))
            return fail(error, 1);
        progress.finish();
    } catch (const std::bad_alloc &e) {
        // The tables and each workspace are the size of the grid; what
        // fails later may be the schemes' share too.
        if (!setUp || dynamic_cast<const NoWorkspace *>(&e))
            return fail("dtolvan7: not enough memory for a " + std::to_string(p.td1) + " x "
                        + std::to_string(p.td2) + " grid, even on one thread", 1);
        return fail("dtolvan7: not enough memory for this grid and number of schemes", 1);
    } catch (const std::exception &e) {
        return fail("dtolvan7: " + printable(e.what()), 1);
    }
    return 0;
}
