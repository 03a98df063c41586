// Schemes scored per second against the cost of the transforms alone; the
// speed of writing the results; whole runs of the program with a reader that
// reads at once: wall time against CPU time, the wait for the first progress
// value and the longest between two, the share of the run after the last
// one, and memory.
// Usage: dtolvan7_bench [seconds per figure, default 0.4]
#include "output.h"
#include "params.h"
#include "run.h"
#include "sampler.h"
#include "scorer.h"
#include "wholerun.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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

// Writing the results of `schemes` schemes on TD 16: seconds, best of three.
double writingSeconds(std::int64_t schemes)
{
    Params p;
    p.fraction = 0.25;
    p.td1 = 16;
    p.schemes = schemes;
    std::vector<double> scores(static_cast<std::size_t>(schemes));
    Random random(1);
    for (double &s : scores)
        s = random.uniform();
    std::vector<Ranked> ranked;
    for (std::int64_t s : rankSchemes(scores, 10))
        ranked.push_back({s, scores[std::size_t(s - 1)], {0, 3, 5, 9}});
    const std::filesystem::path dir = freshFolder("dtolvan7_bench");
    std::string error;
    double best = 1e30;
    for (int i = 0; i < 3 && error.empty(); ++i) {
        OutputFolder out;
        if (!prepareOutput(dir, out, error))
            break;
        const auto t0 = Clock::now();
        if (!writeResults(out, p, 1, scores, ranked, error))
            break;
        best = std::min(best, seconds(t0));
    }
    if (!error.empty())
        std::printf("%s\n", error.c_str());
    std::filesystem::remove_all(dir);
    return best;
}

struct Whole {
    double seconds = 0;
    double cpuSeconds = 0;    // user and system, all threads
    double firstValue = 0;    // seconds to the first read of progress
    double afterLast = 0;     // seconds after the last read of progress
    double longestWait = 0;   // seconds between two reads of progress
    long maxRssKb = 0;
    int status = -1;
};

// The program itself, with DTOLVAN7_THREADS=threads, into a fresh folder.
Whole runProgram(const std::string &args, int threads)
{
    const std::filesystem::path dir = freshFolder("dtolvan7_bench");
    std::vector<std::string> words = programWords(args, dir);
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    Whole w;
    int out[2];
    if (::pipe(out) != 0)
        return w;
    const auto t0 = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::setenv("DTOLVAN7_THREADS", std::to_string(threads).c_str(), 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // A reader that reads at once, as the window does.
    char buf[256];
    Clock::time_point last = t0;
    bool first = true;
    while (::read(out[0], buf, sizeof buf) > 0) {
        const Clock::time_point now = Clock::now();
        if (first)
            w.firstValue = std::chrono::duration<double>(now - t0).count();
        else
            w.longestWait = std::max(w.longestWait, std::chrono::duration<double>(now - last).count());
        first = false;
        last = now;
    }
    ::close(out[0]);
    rusage usage{};
    int status = 0;
    ::wait4(child, &status, 0, &usage);
    w.seconds = seconds(t0);
    w.afterLast = std::chrono::duration<double>(Clock::now() - last).count();
    w.maxRssKb = usage.ru_maxrss;
    auto secondsOf = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
    w.cpuSeconds = secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime);
    w.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::filesystem::remove_all(dir);
    return w;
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

    const std::int64_t lines = 10000000;
    const double write = writingSeconds(lines);
    std::printf("\nwriting the results of %lld schemes: %.3f s, %.0f ns a line\n",
                static_cast<long long>(lines), write, write / double(lines) * 1e9);

    // Whole runs with a reader that reads at once, best of three by time:
    // wall time against CPU time, the time to the first progress value and
    // the longest wait between two (shares of the run), the time after the
    // last one.
    std::printf("\n%-40s %7s %8s %8s %9s %14s %14s %10s %8s %5s\n", "run", "threads", "seconds", "cpu s",
                "wall-cpu", "first value", "longest wait", "after last", "RSS MB", "exit");
    const struct {
        const char *name;
        const char *args;
    } runs[] = {
        {"TD 256, 2000 schemes (the defaults)", "0.6 256 1 50 1 0 0 81 1 60 1 5 2000 0"},
        {"TD 16, 10^7 schemes", "0.25 16 1 50 1 0 0 81 1 60 1 5 10000000 0"},
        {"1024 x 1024, 16 schemes", "0.25 1024 1024 50 50 0 0 81 81 60 60 5 16 0"},
        {"2048 x 2048, 16 schemes", "0.25 2048 2048 50 50 0 0 81 81 60 60 5 16 0"},
        {"4096 x 4096, 16 schemes", "0.25 4096 4096 50 50 0 0 81 81 60 60 5 16 0"},
    };
    for (const auto &r : runs) {
        for (int threads : {1, cores}) {
            Whole best;
            for (int i = 0; i < 3; ++i) {
                const Whole w = runProgram(r.args, threads);
                if (i == 0 || w.seconds < best.seconds)
                    best = w;
            }
            std::printf("%-40s %7d %8.3f %8.3f %6.1f ms %6.3f s %4.1f%% %6.3f s %4.1f%% %9.1f%% %8.0f %5d\n",
                        r.name, threads, best.seconds, best.cpuSeconds, (best.seconds - best.cpuSeconds) * 1e3,
                        best.firstValue, 100 * best.firstValue / best.seconds,
                        best.longestWait, 100 * best.longestWait / best.seconds,
                        100 * best.afterLast / best.seconds, best.maxRssKb / 1024.0, best.status);
        }
    }
    return 0;
}
