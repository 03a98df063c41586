// A generator that leaves a result file in the output directory it is given
// (its last argument), then exits. BENCH_RESULT_KIND picks the file:
//   lines (default)  BENCH_RESULT_BYTES bytes of result lines
//   holes            a gibibyte that reads as zero bytes
//   growing          1 MB of lines, then a process of its own goes on adding
//                    about 8 MB a second (as fast as it can with BENCH_GROW_FAST)
//                    for BENCH_GROW_SECONDS (15) seconds

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// Lines like the generator's: a sampling scheme and its score.
std::string resultLines(long bytes, long first = 0)
{
    std::string text;
    char line[128];
    for (long i = first; long(text.size()) < bytes; ++i) {
        const int len = std::snprintf(line, sizeof line,
                                      "%6ld  1 0 1 1 0 0 1 0 1 0 0 1 1 0 1 0  score %.6f\n",
                                      i, 1.0 / double(i + 1));
        text.append(line, std::size_t(len));
    }
    text.resize(std::size_t(bytes));
    return text;
}

bool writeAll(int fd, const std::string &text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

void keepGrowing(int fd)
{
    const int null = ::open("/dev/null", O_RDWR);
    for (int std = 0; std <= 2; ++std)
        ::dup2(null, std);
    const char *env = std::getenv("BENCH_GROW_SECONDS");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(env ? std::atoi(env) : 15);
    const std::string block = resultLines(64 * 1024, 100000);
    const bool pause = !std::getenv("BENCH_GROW_FAST");
    while (std::chrono::steady_clock::now() < until && writeAll(fd, block))
        if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(8));
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2)
        return 2;
    const char *kindEnv = std::getenv("BENCH_RESULT_KIND");
    const std::string kind = kindEnv ? kindEnv : "lines";
    const char *size = std::getenv("BENCH_RESULT_BYTES");
    const long bytes = size ? std::atol(size) : 1000000;

    const std::filesystem::path dir = std::filesystem::path(argv[argc - 1]) / "score";
    std::filesystem::create_directories(dir);
    const std::filesystem::path file = dir / "nus_top.out";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return 1;

    if (kind == "holes")
        return ::ftruncate(fd, off_t(1) << 30) == 0 ? 0 : 1;
    if (!writeAll(fd, resultLines(kind == "growing" ? 1000000 : bytes)))
        return 1;
    if (kind == "growing" && ::fork() == 0) {
        keepGrowing(fd);
        _exit(0);
    }
    return 0;
}
