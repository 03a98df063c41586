#ifndef DTOLVAN7_BENCH_WHOLERUN_H
#define DTOLVAN7_BENCH_WHOLERUN_H

// What the benchmarks that run the whole program share.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

// A folder of our own, made now (mkdtemp), under the temporary folder.
inline std::filesystem::path freshFolder(const char *program)
{
    std::string name = (std::filesystem::temp_directory_path() / (std::string(program) + ".XXXXXX")).string();
    if (!::mkdtemp(name.data())) {
        std::perror((std::string(program) + ": mkdtemp").c_str());
        std::exit(1);
    }
    return name;
}

// The program, the blank-separated `args` and the output folder `dir`.
inline std::vector<std::string> programWords(const std::string &args, const std::filesystem::path &dir)
{
    std::vector<std::string> words{DTOLVAN7_PATH};
    for (std::size_t at = 0, next; at < args.size(); at = next + 1) {
        next = std::min(args.find(' ', at), args.size());
        words.push_back(args.substr(at, next - at));
    }
    words.push_back(dir.string());
    return words;
}

#endif
