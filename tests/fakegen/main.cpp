// A scripted stand-in for the generator. It reads its script from the
// environment variable FAKEGEN_SCRIPT: commands separated by ';' or new lines.
//
//   args FILE     write the arguments to FILE, each followed by a zero byte
//   out TEXT      write TEXT to standard output in one write
//   err TEXT      write TEXT to standard error in one write
//   errfill N TEXT  write N bytes of TEXT, repeated, to standard error in one write
//   errlines N TEXT  write N lines "00000001 TEXT", "00000002 TEXT", ... to standard error in one write
//   file PATH TEXT  write TEXT to PATH (directories are created)
//   replace PATH TEXT  write TEXT to a new file and rename it to PATH
//   append PATH TEXT  add TEXT to the end of PATH (one line per start counts starts)
//   sleep MS      sleep MS milliseconds
//   waitfor PATH  wait until PATH exists (at most 30 s)
//   crash         die of SIGSEGV
//   noterm        ignore SIGTERM, so only SIGKILL ends a wait
//   exit N        exit with status N (the default end is exit 0)
//
// TEXT, PATH and FILE take the escapes \n \r \t \\ \s (blank), \; and \xHH (\x00 for a
// zero byte). A PATH ends at the first blank, so a path from elsewhere goes in
// escaped (scriptPath() in tests/shared/windowtesting.h), and is then taken whole.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        switch (c) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 's': out += ' '; break;
        case 'x':
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
            break;
        default: out += c; break;     // \\ and \;
        }
    }
    return out;
}

// "FIRST TEXT" of a command, both unescaped; TEXT is empty when there is none.
std::pair<std::string, std::string> firstAndText(const std::string &rest)
{
    const size_t sep = rest.find(' ');
    return {unescape(rest.substr(0, sep)),
            sep == std::string::npos ? std::string() : unescape(rest.substr(sep + 1))};
}

void writeFile(const std::string &path, const std::string &text, std::ios::openmode mode = {})
{
    std::ofstream f(path, std::ios::binary | mode);
    f << text;
}

// Splits at ';' and new lines that are not escaped.
std::vector<std::string> commands(const std::string &script)
{
    std::vector<std::string> result;
    std::string current;
    for (size_t i = 0; i < script.size(); ++i) {
        const char c = script[i];
        if (c == '\\' && i + 1 < script.size()) {
            current += c;
            current += script[++i];
        } else if (c == ';' || c == '\n') {
            result.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    result.push_back(current);
    return result;
}

void writeAll(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::exit(120);
        }
        done += static_cast<size_t>(n);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    const char *script = std::getenv("FAKEGEN_SCRIPT");
    if (!script)
        return 0;

    for (std::string cmd : commands(script)) {
        while (!cmd.empty() && cmd.front() == ' ')
            cmd.erase(0, 1);
        if (cmd.empty())
            continue;
        const size_t space = cmd.find(' ');
        const std::string word = cmd.substr(0, space);
        const std::string rest = space == std::string::npos ? std::string() : cmd.substr(space + 1);

        if (word == "args") {
            std::ofstream f(unescape(rest), std::ios::binary);
            for (int i = 1; i < argc; ++i)
                f << argv[i] << '\0';
        } else if (word == "out") {
            writeAll(1, unescape(rest));
        } else if (word == "err") {
            writeAll(2, unescape(rest));
        } else if (word == "errfill") {
            const auto [size, unit] = firstAndText(rest);
            const std::string piece = unit.empty() ? std::string("x") : unit;
            std::string text;
            text.reserve(std::stoul(size) + piece.size());
            while (text.size() < std::stoul(size))
                text += piece;
            text.resize(std::stoul(size));
            writeAll(2, text);
        } else if (word == "errlines") {
            const auto [count, unit] = firstAndText(rest);
            std::string text;
            char number[16];
            for (long i = 1; i <= std::stol(count); ++i) {
                std::snprintf(number, sizeof number, "%08ld ", i);
                text += number + unit + '\n';
            }
            writeAll(2, text);
        } else if (word == "replace") {
            const auto [path, text] = firstAndText(rest);
            writeFile(path + ".new", text);
            std::filesystem::rename(path + ".new", path);
        } else if (word == "file") {
            const auto [name, text] = firstAndText(rest);
            const std::filesystem::path path = name;
            if (path.has_parent_path())
                std::filesystem::create_directories(path.parent_path());
            writeFile(path, text);
        } else if (word == "append") {
            const auto [path, text] = firstAndText(rest);
            writeFile(path, text, std::ios::app);
        } else if (word == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(rest)));
        } else if (word == "waitfor") {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!std::filesystem::exists(unescape(rest)) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else if (word == "crash") {
            std::signal(SIGSEGV, SIG_DFL);
            std::raise(SIGSEGV);
        } else if (word == "noterm") {
            std::signal(SIGTERM, SIG_IGN);
        } else if (word == "exit") {
            return std::stoi(rest);
        } else {
            std::fprintf(stderr, "fakegen: unknown command %s\n", word.c_str());
            return 125;
        }
    }
    return 0;
}
