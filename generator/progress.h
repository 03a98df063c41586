#ifndef DTOLVAN7_PROGRESS_H
#define DTOLVAN7_PROGRESS_H

#include <chrono>
#include <cstdint>

namespace dtolvan7 {

// Whole percentages as bare digits, one write each, at least 5 ms apart so
// that the reader gets each as a read of its own. 0 first, 100 last.
class Progress {
public:
    explicit Progress(int fd);
    void start();
    void update(std::int64_t done, std::int64_t total);
    void finish();

private:
    void emit(int percent);

    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds spacing{5};
    int fd;
    int last = -1;
    Clock::time_point lastTime;
};

} // namespace dtolvan7

#endif
