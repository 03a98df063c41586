#ifndef DTOLVAN7_PROGRESS_H
#define DTOLVAN7_PROGRESS_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace dtolvan7 {

// Whole percentages as bare digits, one write each. The reader cannot tell
// where one value ends, so writes are spaced for a reader that wakes late to
// still get each alone, and the final 100 waits longer still. 0 first, 100
// last.
class Progress {
public:
    using Sink = std::function<void(const std::string &)>;
    static constexpr std::chrono::milliseconds spacing{50};
    static constexpr std::chrono::milliseconds lastPause{200};

    explicit Progress(int fd);
    explicit Progress(Sink sink);
    void start();
    // Fraction of the whole run done; shows at most 99.
    void update(double fraction);
    void finish();

private:
    void emit(int percent);

    using Clock = std::chrono::steady_clock;
    Sink sink;
    int last = -1;
    Clock::time_point lastTime;
};

// A run in stages, each weighted by its expected cost, so that one fraction
// covers them all.
class Stages {
public:
    explicit Stages(std::size_t count) : costs(count, 1.0) {}
    void setCost(std::size_t stage, double cost);
    // Fraction of the run done when `stage` is `within` (0..1) done.
    double at(std::size_t stage, double within) const;

private:
    std::vector<double> costs;
};

} // namespace dtolvan7

#endif
