#include "progress.h"

#include <cerrno>
#include <string>
#include <thread>
#include <unistd.h>

namespace dtolvan7 {

Progress::Progress(int fd) : fd(fd) {}

void Progress::start()
{
    emit(0);
}

void Progress::update(std::int64_t done, std::int64_t total)
{
    if (total <= 0)
        return;
    // 100 waits for finish(): it means the work is over.
    int percent = int(done * 100 / total);
    if (percent > 99)
        percent = 99;
    if (percent <= last || Clock::now() - lastTime < spacing)
        return;
    emit(percent);
}

void Progress::finish()
{
    std::this_thread::sleep_until(lastTime + spacing);
    emit(100);
}

void Progress::emit(int percent)
{
    const std::string text = std::to_string(percent);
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
    last = percent;
    lastTime = Clock::now();
}

} // namespace dtolvan7
