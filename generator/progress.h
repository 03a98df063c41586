#ifndef DTOLVAN7_PROGRESS_H
#define DTOLVAN7_PROGRESS_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace dtolvan7 {

// Whole percentages as bare digits, one write each, only rising: 0 first,
// 100 last. The reader cannot tell where one value ends, so into a pipe a
// value is written only when the reader has taken everything before it, and
// skipped otherwise; 100 waits for that, within a bound. A reader that has
// gone ends the run at the next update(), skipped or not (SIGPIPE). Anything
// else (a file, /dev/null, a sink) gets every value at once.
class Progress {
public:
    using Sink = std::function<void(const std::string &)>;
    // A reader that has not taken a value within a second is not following
    // the run (stopped, or reading only at the end); holding 100 back longer
    // would only delay the end of the run for nobody.
    static constexpr std::chrono::milliseconds readerWait{1000};

    explicit Progress(int fd, std::chrono::milliseconds wait = readerWait);
    explicit Progress(Sink sink);
    void start();
    // Fraction of the whole run done; shows at most 99.
    void update(double fraction);
    void finish();

private:
    bool unread() const;
    // Waits up to `waitMs` for no reader to be left on the pipe.
    bool readerGone(int waitMs) const;
    void emit(int percent);

    Sink sink;
    int pipe = -1;   // the descriptor when it is a pipe
    std::chrono::milliseconds wait{0};
    int last = -1;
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
