// A generator that writes ten short messages to standard error, each after
// the box for the one before is showing (BURST_FLAGS/shownN), then
// BURST_BYTES bytes of 64-byte lines in one write, and exits.

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

void writeAll(const std::string &s)
{
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = ::write(2, s.data() + done, s.size() - done);
        if (n < 0 && errno != EINTR)
            std::exit(1);
        if (n > 0)
            done += std::size_t(n);
    }
}

} // namespace

int main()
{
    const char *flags = std::getenv("BURST_FLAGS");
    const char *bytes = std::getenv("BURST_BYTES");
    if (!flags || !bytes)
        return 2;
    for (int i = 1; i <= 10; ++i) {
        writeAll("message " + std::to_string(i) + "\n");
        const std::string flag = std::string(flags) + "/shown" + std::to_string(i);
        struct stat st;
        while (::stat(flag.c_str(), &st) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const std::string line = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde\n";
    std::string burst;
    const std::size_t size = std::strtoul(bytes, nullptr, 10);
    while (burst.size() < size)
        burst += line;
    burst.resize(size);
    writeAll(burst);
    return 0;
}
