// What the generator needs of memory.
//   plan [random grids]: what FFTW takes while it makes a plan, measured,
//       against the room a run makes sure of before it plans
//       (Scorer::planningBytes), for some grids and as many random ones.
//   sweep [step kB]: whole runs under an address-space limit (RLIMIT_AS, as
//       `ulimit -v`), step by step from where a run is refused to past where
//       it succeeds, on 1 thread and on 8, each into a folder holding an
//       earlier result. A run must exit 0 with the files of an unlimited run,
//       or 1 with one line about memory: before its work (no progress yet)
//       leaving the earlier result untouched, and removing it from its 0 on.
// Usage: dtolvan7_memory plan [count, default 0] | sweep [step kB, default 10000]
#include "sampler.h"
#include "scorer.h"
#include "wholerun.h"

#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace dtolvan7;
namespace fs = std::filesystem;

namespace {

long statusKb(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0)
            return std::atol(line.c_str() + length);
    }
    return -1;
}

// In a fresh process: the plan made on arrays mapped as plainly as can be,
// so that the peak of the address space before it is its size. Prints the
// kB planning took on top, and whether the measure holds (peak was size).
int planOne(int td1, int td2)
{
    const std::size_t real = std::size_t(td1) * std::size_t(td2);
    const std::size_t complex = td2 == 1 ? std::size_t(td1 / 2 + 1) : std::size_t(td1) * std::size_t(td2 / 2 + 1);
    auto map = [](std::size_t bytes) {
        return ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    };
    auto *in = static_cast<double *>(map(real * sizeof(double)));
    auto *out = static_cast<fftw_complex *>(map(complex * sizeof(fftw_complex)));
    const long size = statusKb("VmSize:"), peakBefore = statusKb("VmPeak:");
    const unsigned flags = FFTW_ESTIMATE | FFTW_PRESERVE_INPUT;
    fftw_plan p = td2 == 1 ? fftw_plan_dft_r2c_1d(td1, in, out, flags)
                           : fftw_plan_dft_r2c_2d(td1, td2, in, out, flags);
    const long peak = statusKb("VmPeak:");
    std::printf("%ld %d\n", peak - size, peakBefore == size);
    fftw_destroy_plan(p);
    return 0;
}

struct Child {
    int status = -1;
    std::string err;
    std::string out;
};

// `args` run with `limitKb` of address space (0: none) and `threads` (0: as
// it is), both outputs read as they come.
Child spawn(const std::vector<std::string> &args, long limitKb, int threads)
{
    std::vector<std::string> words = args;
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int out[2], err[2];
    Child c;
    if (::pipe(out) != 0 || ::pipe(err) != 0)
        return c;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (limitKb > 0) {
            const rlimit space{rlim_t(limitKb) * 1024, rlim_t(limitKb) * 1024};
            ::setrlimit(RLIMIT_AS, &space);
        }
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::close(out[0]);
        ::close(err[0]);
        if (threads > 0)
            ::setenv("DTOLVAN7_THREADS", std::to_string(threads).c_str(), 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // At once, as Kestrove reads: the progress waits for its reader.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *into[2] = {&c.out, &c.err};
    for (int open = 2; open > 0;) {
        if (::poll(fds, 2, -1) < 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents)
                continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, std::size_t(n));
                continue;
            }
            ::close(fds[i].fd);
            fds[i].fd = -1;
            --open;
        }
    }
    ::waitpid(pid, &c.status, 0);
    return c;
}

std::string self;

int plan(int randomCount)
{
    std::vector<std::pair<int, int>> grids = {
        {256, 1}, {9999, 1}, {1024, 1024}, {2048, 2048}, {4096, 4096}, {4194304, 1}, {16777216, 1},
        {8388608, 2},
        // The nearest the bound of some 6500 measured.
        {4826809, 1}, {2995063, 1}, {4068479, 1}, {9459746, 1}, {1017119, 2}, {2656344, 6}, {1598, 9622},
        {4826809, 3},
    };
    Random random(2024);
    auto logUniform = [&](double lo, double hi) {
        return int(std::exp(std::log(lo) + random.uniform() * (std::log(hi) - std::log(lo))));
    };
    for (int i = 0; i < randomCount; ++i) {
        const int n = logUniform(1 << 18, 1 << 24);
        if (i % 2 == 0) {
            grids.push_back({n, 1});
            continue;
        }
        const int a = std::max(1, logUniform(1, n / 2.0));
        grids.push_back(random.next() % 2 ? std::make_pair(a, std::max(2, n / a)) : std::make_pair(std::max(2, n / a), a));
    }
    std::printf("%9s %9s %12s %12s %7s\n", "TD1", "TD2", "planning kB", "bound kB", "bound/");
    double tightest = 1e30;
    std::pair<int, int> tightestGrid;
    for (std::size_t i = 0; i < grids.size(); ++i) {
        const auto [td1, td2] = grids[i];
        const Child c = spawn({self, "--plan-one", std::to_string(td1), std::to_string(td2)}, 0, 0);
        long need = 0;
        int valid = 0;
        if (c.status != 0 || std::sscanf(c.out.c_str(), "%ld %d", &need, &valid) != 2 || !valid) {
            std::printf("%9d %9d   no measure\n", td1, td2);
            continue;
        }
        const double bound = double(Scorer::planningBytes(td1, td2)) / 1024;
        const double ratio = need > 0 ? bound / double(need) : 1e30;
        if (ratio < tightest) {
            tightest = ratio;
            tightestGrid = grids[i];
        }
        if (i < 16 || ratio < 1.1)
            std::printf("%9d %9d %12ld %12.0f %7.2f\n", td1, td2, need, bound, ratio);
    }
    std::printf("\n%zu grids; the bound over what planning took: at least %.2f (%d x %d)\n", grids.size(),
                tightest, tightestGrid.first, tightestGrid.second);
    return 0;
}

// Every file under `dir` by its path, with its size and FNV-1a hash.
std::map<std::string, std::pair<std::uintmax_t, std::uint64_t>> tree(const fs::path &dir)
{
    std::map<std::string, std::pair<std::uintmax_t, std::uint64_t>> files;
    std::vector<char> buf(1 << 20);
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream f(entry.path(), std::ios::binary);
        std::uint64_t h = 1469598103934665603ULL;
        std::uintmax_t size = 0;
        while (f.read(buf.data(), std::streamsize(buf.size())) || f.gcount() > 0) {
            for (std::streamsize i = 0; i < f.gcount(); ++i)
                h = (h ^ static_cast<unsigned char>(buf[std::size_t(i)])) * 1099511628211ULL;
            size += std::uintmax_t(f.gcount());
        }
        files[fs::relative(entry.path(), dir).string()] = {size, h};
    }
    return files;
}

int sweep(long stepKb)
{
    const struct {
        const char *name;
        const char *args;
    } runs[] = {
        {"4194304 x 1, 20 schemes", "0.5 4194304 1 50 1 0 0 81 1 60 1 1 20 0"},
        {"2048 x 2048, 16 schemes", "0.5 2048 2048 50 50 0 0 81 81 60 60 1 16 0"},
    };
    // What each limited run's folder holds before it.
    const char *earlier = "0.5 256 1 50 1 0 0 81 1 60 1 7 20 0";
    // Past the first success, to see the threads that get workspaces come in.
    const int stepsPast = 5;
    int faults = 0;
    for (const auto &r : runs) {
        for (int threads : {1, 8}) {
            const fs::path ref = freshFolder("dtolvan7_memory");
            const auto t0 = std::chrono::steady_clock::now();
            const Child free = spawn(programWords(r.args, ref), 0, threads);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            const auto expected = tree(ref);
            fs::remove_all(ref);
            std::printf("%s, %d thread%s (unlimited: exit %d, %.2f s)\n", r.name, threads, threads > 1 ? "s" : "",
                        WIFEXITED(free.status) ? WEXITSTATUS(free.status) : -1, seconds);
            std::string last;
            long from = 0, count = 0, lastLimit = 0;
            auto flush = [&] {
                if (count > 0)
                    std::printf("  ulimit -v %7ld .. %7ld  %3ld runs  %s\n", from, lastLimit, count, last.c_str());
            };
            int past = 0;   // runs from the first that succeeds
            for (long limit = stepKb * 6; past <= stepsPast && limit < 8000000; limit += stepKb) {
                const fs::path dir = freshFolder("dtolvan7_memory");
                spawn(programWords(earlier, dir), 0, 1);
                const auto before = tree(dir);
                const Child c = spawn(programWords(r.args, dir), limit, threads);
                std::string outcome;
                if (WIFSIGNALED(c.status)) {
                    outcome = "FAULT: signal " + std::to_string(WTERMSIG(c.status));
                } else if (WEXITSTATUS(c.status) == 0) {
                    const bool done = c.err.empty() && c.out.size() > 3 && c.out.compare(c.out.size() - 3, 3, "100") == 0;
                    outcome = done && tree(dir) == expected ? "exit 0, the files of the unlimited run"
                                                            : "FAULT: exit 0, other files or messages";
                } else {
                    const bool oneLine = !c.err.empty() && c.err.find('\n') == c.err.size() - 1;
                    const bool memory = c.err.find("not enough memory") != std::string::npos;
                    // Before its work (no 0 yet) the earlier result stays;
                    // from 0 on, it is gone.
                    const bool kept = tree(dir) == before;
                    const bool started = !c.out.empty();
                    const bool ok = oneLine && memory && WEXITSTATUS(c.status) == 1 && kept != started;
                    outcome = std::string(ok ? "" : "FAULT: ") + "exit " + std::to_string(WEXITSTATUS(c.status))
                            + (started ? " after 0" : " before 0") + (kept ? ", earlier result kept: " : ", earlier result gone: ")
                            + c.err.substr(0, c.err.find('\n'));
                }
                if (past > 0 || (WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0))
                    ++past;
                faults += outcome.compare(0, 6, "FAULT:") == 0;
                fs::remove_all(dir);
                if (outcome != last) {
                    flush();
                    last = outcome;
                    from = limit;
                    count = 0;
                }
                ++count;
                lastLimit = limit;
            }
            flush();
        }
    }
    std::printf("\n%d faults\n", faults);
    return faults ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    self = fs::canonical("/proc/self/exe").string();
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--plan-one" && argc == 4)
        return planOne(std::atoi(argv[2]), std::atoi(argv[3]));
    if (mode == "plan")
        return plan(argc > 2 ? std::atoi(argv[2]) : 0);
    if (mode == "sweep")
        return sweep(argc > 2 ? std::atol(argv[2]) : 10000);
    std::fprintf(stderr, "usage: dtolvan7_memory plan [random grids] | sweep [step kB]\n");
    return 2;
}
