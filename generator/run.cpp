#include "run.h"

#include "memory.h"
#include "output.h"
#include "sampler.h"
#include "scorer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace dtolvan7 {

namespace {

using Job = std::function<void(std::int64_t)>;

// How often the calling thread tells how far the threads are: often enough
// for a run of a few ms to show it, a wakeup that costs nothing next to it.
constexpr std::chrono::milliseconds tickPeriod{2};

// Items 0..count-1 in batches on up to `threads` threads, each running the
// job makeJob() gave it (its own workspace, all it allocates), or `ready`,
// made before, which the first to ask takes. Threads that cannot be started,
// or cannot get a workspace, are done without: a run under a process or
// memory limit still finishes, on the calling thread alone if need be.
void forEach(std::int64_t count, int threads, std::int64_t batch,
             const std::function<Job()> &makeJob, const Tick &tick, Job ready = {})
{
    std::atomic<std::int64_t> next{0};
    std::atomic<std::int64_t> done{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::exception_ptr failure;
    int running = 0;

    auto takeJob = [&]() -> Job {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (ready)
                return std::exchange(ready, Job());
        }
        return makeJob();
    };
    auto fail = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        if (!failure)
            failure = std::current_exception();
        next.store(count);
    };
    auto work = [&](const Job &job, bool ticking) {
        try {
            for (;;) {
                const std::int64_t first = next.fetch_add(batch);
                if (first >= count)
                    break;
                const std::int64_t last = std::min(count, first + batch);
                for (std::int64_t i = first; i < last; ++i)
                    job(i);
                const std::int64_t now = done.fetch_add(last - first) + (last - first);
                if (ticking && tick)
                    tick(now);
            }
        } catch (...) {
            fail();
        }
    };

    std::vector<std::thread> pool;
    pool.reserve(std::size_t(threads));
    for (int t = 0; t < threads; ++t) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++running;
        }
        try {
            pool.emplace_back([&] {
                try {
                    const Job job = takeJob();
                    work(job, false);
                } catch (const std::bad_alloc &) {
                    // No workspace: the others do its share.
                } catch (...) {
                    fail();
                }
                std::lock_guard<std::mutex> lock(mutex);
                if (--running == 0)
                    finished.notify_all();
            });
        } catch (const std::exception &) {
            std::lock_guard<std::mutex> lock(mutex);
            --running;
            break;
        }
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (running > 0) {
            finished.wait_for(lock, tickPeriod);
            if (tick && running > 0) {
                lock.unlock();
                tick(done.load());
                lock.lock();
            }
        }
    }
    for (auto &t : pool)
        t.join();
    // Left over only when no thread started: the first to start has `ready`.
    if (!failure && next.load() < count) {
        std::optional<Job> job;
        try {
            job = takeJob();
        } catch (const std::bad_alloc &) {
            throw NoWorkspace();
        }
        work(*job, true);
    }
    if (failure)
        std::rethrow_exception(failure);
    if (tick)
        tick(count);
}

} // namespace

int usefulThreads(int requested, std::int64_t schemes)
{
    constexpr std::int64_t schemesPerThread = 8;
    const std::int64_t useful = (schemes + schemesPerThread - 1) / schemesPerThread;
    return int(std::max<std::int64_t>(1, std::min<std::int64_t>(requested, useful)));
}

struct Scoring::Space {
    Sampler::Workspace sample;
    Scorer::Workspace score;
    std::vector<std::uint32_t> points;
    explicit Space(const Scorer &scorer) : score(scorer) {}
};

Scoring::Scoring(const Sampler &sampler, const Scorer &scorer, std::uint64_t seed, std::int64_t count)
    : sampler(sampler), scorer(scorer), seed(seed), count(count)
{
    scores.reserve(std::size_t(count));
    preferHugePages(scores.data(), std::size_t(count) * sizeof(double));
    scores.resize(std::size_t(count), 0.0);
    try {
        first = makeSpace();
    } catch (const std::bad_alloc &) {
        throw NoWorkspace();
    }
}

std::shared_ptr<Scoring::Space> Scoring::makeSpace() const
{
    auto space = std::make_shared<Space>(scorer);
    sampler.prepare(space->sample);
    space->points.reserve(sampler.pointCount());
    preferHugePages(space->points.data(), space->points.capacity() * sizeof(std::uint32_t));
    return space;
}

std::vector<double> Scoring::run(int threads, const Tick &tick)
{
    auto jobOn = [this](std::shared_ptr<Space> space) -> Job {
        return [this, space](std::int64_t i) {
            sampler.draw(seed, std::uint64_t(i + 1), space->sample, space->points);
            scores[std::size_t(i)] = scorer.score(space->score, space->points.data(), space->points.size());
        };
    };
    // Small batches keep threads busy to the end without much contention.
    const std::int64_t batch = std::max<std::int64_t>(1, std::min<std::int64_t>(64, count / (std::max(threads, 1) * 16)));
    forEach(count, threads, batch, [&] { return jobOn(makeSpace()); }, tick, jobOn(std::move(first)));
    return std::move(scores);
}

std::vector<double> scoreSchemes(const Sampler &sampler, const Scorer &scorer,
                                 std::uint64_t seed, std::int64_t count, int threads,
                                 const Tick &tick)
{
    return Scoring(sampler, scorer, seed, count).run(threads, tick);
}

std::vector<std::int64_t> rankSchemes(const std::vector<double> &scores, std::size_t most)
{
    // The best so far, sorted; schemes come in rising order, so a later one
    // with the same printed score never displaces an earlier one.
    using Entry = std::pair<std::int64_t, std::int64_t>;   // printed score, scheme
    std::vector<Entry> best;
    best.reserve(most + 1);
    for (std::size_t i = 0; i < scores.size() && most > 0; ++i) {
        const Entry e{scoreMicros(scores[i]), std::int64_t(i + 1)};
        if (best.size() == most) {
            if (!(e < best.back()))
                continue;
            best.pop_back();
        }
        best.insert(std::upper_bound(best.begin(), best.end(), e), e);
    }
    std::vector<std::int64_t> order;
    for (const Entry &e : best)
        order.push_back(e.second);
    return order;
}

std::vector<std::uint32_t> schemePoints(const Sampler &sampler, std::uint64_t seed,
                                        std::int64_t scheme)
{
    Sampler::Workspace ws;
    std::vector<std::uint32_t> points;
    sampler.drawSorted(seed, std::uint64_t(scheme), ws, points);
    return points;
}

std::vector<std::vector<std::uint32_t>> schemePoints(const Sampler &sampler, std::uint64_t seed,
                                                     const std::vector<std::int64_t> &schemes,
                                                     int threads, const Tick &tick)
{
    std::vector<std::vector<std::uint32_t>> points(schemes.size());
    for (auto &p : points) {
        p.reserve(sampler.pointCount());
        preferHugePages(p.data(), p.capacity() * sizeof(std::uint32_t));
    }
    const std::int64_t count = std::int64_t(schemes.size());
    forEach(count, std::min<int>(threads, int(count)), 1, [&]() -> Job {
        auto ws = std::make_shared<Sampler::Workspace>();
        sampler.prepare(*ws);
        return [&, ws](std::int64_t i) {
            sampler.drawSorted(seed, std::uint64_t(schemes[std::size_t(i)]), *ws, points[std::size_t(i)]);
        };
    }, tick);
    return points;
}

} // namespace dtolvan7
