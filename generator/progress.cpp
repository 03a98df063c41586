#include "progress.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <thread>
#include <unistd.h>

namespace dtolvan7 {

namespace {

void writeAll(int fd, const std::string &text)
{
    const char *p = text.data();
    std::size_t left = text.size();
    // A reader that has gone raises SIGPIPE here, which ends the run as it should.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        p += n;
        left -= std::size_t(n);
    }
}

} // namespace

Progress::Progress(int fd) : sink([fd](const std::string &text) { writeAll(fd, text); }) {}

Progress::Progress(Sink sink) : sink(std::move(sink)) {}

void Progress::start()
{
    emit(0);
}

void Progress::update(double fraction)
{
    // 100 waits for finish(): it means the work is over.
    const int percent = std::clamp(int(std::floor(fraction * 100)), 0, 99);
    if (percent <= last || Clock::now() - lastTime < spacing)
        return;
    emit(percent);
}

void Progress::finish()
{
    std::this_thread::sleep_until(lastTime + lastPause);
    emit(100);
}

void Progress::emit(int percent)
{
    sink(std::to_string(percent));
    last = percent;
    lastTime = Clock::now();
}

void Stages::setCost(std::size_t stage, double cost)
{
    costs[stage] = std::isfinite(cost) && cost > 0 ? cost : 0;
}

double Stages::at(std::size_t stage, double within) const
{
    double before = 0, total = 0;
    for (std::size_t i = 0; i < costs.size(); ++i) {
        before += i < stage ? costs[i] : 0;
        total += costs[i];
    }
    if (total <= 0)
        return 0;
    return (before + std::clamp(within, 0.0, 1.0) * costs[stage]) / total;
}

} // namespace dtolvan7
