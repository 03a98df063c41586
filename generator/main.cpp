// dtolvan7: draws NUS schedules, scores them by their point-spread function
// and writes the best. See README.md.
#include "output.h"
#include "params.h"
#include "progress.h"
#include "run.h"
#include "sampler.h"
#include "scorer.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <random>
#include <thread>
#include <unistd.h>

using namespace dtolvan7;

namespace {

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

} // namespace

int main(int argc, char **argv)
{
    const ParseResult parsed = parseArguments(argc, argv);
    if (!parsed.ok)
        return fail(parsed.error, 2);
    const Params &p = parsed.params;

    std::string error;
    const unsigned cores = std::thread::hardware_concurrency();
    int threads = parseThreadCount(std::getenv("DTOLVAN7_THREADS"), cores ? int(cores) : 1, error);
    if (threads == 0)
        return fail(error, 2);
    if (threads > p.schemes)
        threads = int(p.schemes);

    const std::filesystem::path dir = p.outputDir.empty() ? std::filesystem::path(".")
                                                          : std::filesystem::path(p.outputDir);
    if (!prepareOutput(dir, error))
        return fail(error, 1);

    try {
        const std::uint64_t seed = p.seed ? p.seed : drawSeed();
        const Sampler sampler(p);
        const Scorer scorer(p.td1, p.td2);

        Progress progress(STDOUT_FILENO);
        progress.start();
        const std::vector<double> scores = scoreSchemes(
            sampler, scorer, seed, p.schemes, threads,
            [&](std::int64_t done) { progress.update(done, p.schemes); });
        progress.finish();

        std::vector<Ranked> ranked;
        for (std::int64_t s : rankSchemes(scores, 10))
            ranked.push_back({s, scores[std::size_t(s - 1)], schemePoints(sampler, seed, s)});
        if (!writeResults(dir, p, seed, scores, ranked, error))
            return fail(error, 1);
    } catch (const std::bad_alloc &) {
        return fail("dtolvan7: not enough memory for this grid and number of schemes", 1);
    } catch (const std::exception &e) {
        return fail(std::string("dtolvan7: ") + e.what(), 1);
    }
    return 0;
}
