// A generator that only reports progress: BENCH_FLOOD_COUNT values (100000
// unless set), each in a write of its own, as fast as the pipe takes them.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main()
{
    const char *count = std::getenv("BENCH_FLOOD_COUNT");
    const long n = count ? std::atol(count) : 100000;
    char buf[16];
    for (long i = 0; i < n; ++i) {
        // Every value differs from the one before, so none is ignored as equal.
        const int len = std::snprintf(buf, sizeof buf, "%ld", i % 101);
        while (::write(1, buf, len) < 0) {
            if (errno != EINTR)
                return 1;
        }
    }
    return 0;
}
