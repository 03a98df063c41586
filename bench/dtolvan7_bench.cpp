// Schemes scored per second against the cost of the transforms alone.
// Usage: dtolvan7_bench [seconds per figure, default 0.4]
#include "params.h"
#include "run.h"
#include "sampler.h"
#include "scorer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace dtolvan7;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Seconds per call of `f`, repeating it for about `budget` seconds; the best
// of three, since other work on the machine only ever adds time.
template <typename F>
double perCallOnce(double budget, F f)
{
    std::int64_t reps = 1;
    for (;;) {
        const auto t0 = Clock::now();
        for (std::int64_t i = 0; i < reps; ++i)
            f();
        const double t = seconds(t0);
        if (t >= budget)
            return t / double(reps);
        reps = t > budget / 20 ? std::int64_t(double(reps) * budget / t) + 1 : reps * 10;
    }
}

template <typename F>
double perCall(double budget, F f)
{
    double best = perCallOnce(budget, f);
    for (int i = 0; i < 2; ++i)
        best = std::min(best, perCallOnce(budget, f));
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    const double budget = argc > 1 ? std::atof(argv[1]) : 0.4;
    const int cores = int(std::thread::hardware_concurrency() ? std::thread::hardware_concurrency() : 1);
    std::printf("f = 0.25, 1D, rate 50 1/s, 81 MHz, 60 ppm; %d cores\n", cores);
    std::printf("%6s %12s %12s %12s %14s %14s %9s %9s\n", "TD", "fft us", "draw us",
                "scheme us", "1 thr sch/s", "all thr sch/s", "cost/fft", "speed-up");
    for (int td : {256, 1024, 4096, 9999}) {
        Params p;
        p.fraction = 0.25;
        p.td1 = td;
        p.dim[0] = {50, false, 81, 60};
        p.dim[1] = {1, false, 1, 1};
        p.seed = 12345;
        const Sampler sampler(p);
        const Scorer scorer(p.td1, p.td2);

        Scorer::Workspace ws(scorer);
        const double fft = perCall(budget, [&] { scorer.transform(ws); });

        Sampler::Workspace sws;
        std::vector<std::uint32_t> points;
        std::uint64_t scheme = 0;
        const double draw = perCall(budget, [&] { sampler.draw(p.seed, ++scheme, sws, points); });

        auto rate = [&](int threads) {
            const std::int64_t count = std::int64_t(budget * threads / (fft + draw)) + threads;
            double best = 0;
            for (int i = 0; i < 3; ++i) {
                const auto t0 = Clock::now();
                scoreSchemes(sampler, scorer, p.seed, count, threads);
                best = std::max(best, double(count) / seconds(t0));
            }
            return best;
        };
        const double one = rate(1);
        const double all = rate(cores);
        std::printf("%6d %12.2f %12.2f %12.2f %14.0f %14.0f %9.2f %9.2f\n", td, fft * 1e6,
                    draw * 1e6, 1e6 / one, one, all, (1.0 / one) / fft, all / one);
    }
    return 0;
}
