// A generator that leaves a result file of BENCH_RESULT_BYTES bytes in the
// output directory it is given (its last argument), then exits.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char *argv[])
{
    if (argc < 2)
        return 2;
    const char *size = std::getenv("BENCH_RESULT_BYTES");
    const long bytes = size ? std::atol(size) : 1000000;

    const std::filesystem::path dir = std::filesystem::path(argv[argc - 1]) / "score";
    std::filesystem::create_directories(dir);
    std::ofstream out(dir / "nus_top.out", std::ios::binary);

    // Lines like the generator's: a sampling scheme and its score.
    long written = 0;
    char line[128];
    for (long i = 0; written < bytes; ++i) {
        int len = std::snprintf(line, sizeof line,
                                "%6ld  1 0 1 1 0 0 1 0 1 0 0 1 1 0 1 0  score %.6f\n",
                                i, 1.0 / double(i + 1));
        if (written + len > bytes)
            len = int(bytes - written);
        out.write(line, len);
        written += len;
    }
    return out ? 0 : 1;
}
