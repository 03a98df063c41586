#include "progress.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

Progress::Progress(int fd, std::chrono::milliseconds wait)
    : sink([fd](const std::string &text) { writeAll(fd, text); }), wait(wait)
{
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode))
        pipe = fd;
}

Progress::Progress(Sink sink) : sink(std::move(sink)) {}

void Progress::start()
{
    emit(0);
}

void Progress::update(double fraction)
{
    // 100 waits for finish(): it means the work is over.
    const double f = fraction > 0 ? std::min(fraction, 1.0) : 0;   // NaN too
    const int percent = std::min(int(f * 100), 99);
    if (percent > last && !unread()) {
        emit(percent);
    } else if (readerGone(0)) {
        // A reader that left a value unread, or left while none rose, gets
        // no more writes to raise SIGPIPE: one now does, nobody reads it.
        // Where SIGPIPE is ignored the run goes on, with nobody to pace for.
        emit(std::max(percent, last));
        pipe = -1;
    }
}

void Progress::finish()
{
    // There is no event for a pipe that has been read empty: look again
    // every millisecond while it is not, up to the bound. A reader that has
    // gone ends the wait at once.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + wait;
    while (unread() && Clock::now() < end) {
        if (readerGone(1))
            break;
    }
    emit(100);
}

bool Progress::readerGone(int waitMs) const
{
    // POLLERR on a pipe's write end, reported whatever is asked, once no
    // reader is left: a poll that costs a fraction of a microsecond.
    pollfd p{pipe, 0, 0};
    return pipe >= 0 && ::poll(&p, 1, waitMs) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL));
}

bool Progress::unread() const
{
    // On a pipe's write end FIONREAD counts the bytes not yet read.
    int bytes = 0;
    return pipe >= 0 && ::ioctl(pipe, FIONREAD, &bytes) == 0 && bytes > 0;
}

void Progress::emit(int percent)
{
    sink(std::to_string(percent));
    last = percent;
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
