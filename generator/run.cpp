#include "run.h"

#include "sampler.h"
#include "scorer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace dtolvan7 {

std::vector<double> scoreSchemes(const Sampler &sampler, const Scorer &scorer,
                                 std::uint64_t seed, std::int64_t count, int threads,
                                 const std::function<void(std::int64_t)> &tick)
{
    std::vector<double> scores(std::size_t(count), 0.0);
    // Small batches keep threads busy to the end without much contention.
    const std::int64_t batch = std::max<std::int64_t>(1, std::min<std::int64_t>(64, count / (threads * 16)));
    std::atomic<std::int64_t> nextScheme{1};
    std::atomic<std::int64_t> done{0};
    std::atomic<int> running{threads};
    std::mutex mutex;
    std::condition_variable finished;
    std::exception_ptr failure;

    auto work = [&] {
        try {
            Sampler::Workspace sampleSpace;
            Scorer::Workspace scoreSpace(scorer);
            std::vector<std::uint32_t> points;
            points.reserve(sampler.pointCount());
            for (;;) {
                const std::int64_t first = nextScheme.fetch_add(batch);
                if (first > count)
                    break;
                const std::int64_t last = std::min(count, first + batch - 1);
                for (std::int64_t s = first; s <= last; ++s) {
                    sampler.draw(seed, std::uint64_t(s), sampleSpace, points);
                    scores[std::size_t(s - 1)] = scorer.score(scoreSpace, points.data(), points.size());
                }
                done.fetch_add(last - first + 1, std::memory_order_relaxed);
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!failure)
                failure = std::current_exception();
            nextScheme.store(count + 1);
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (--running == 0)
            finished.notify_all();
    };

    std::vector<std::thread> pool;
    pool.reserve(std::size_t(threads));
    for (int t = 0; t < threads; ++t)
        pool.emplace_back(work);
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (running > 0) {
            finished.wait_for(lock, std::chrono::milliseconds(1));
            if (tick && running > 0) {
                lock.unlock();
                tick(done.load(std::memory_order_relaxed));
                lock.lock();
            }
        }
    }
    for (auto &t : pool)
        t.join();
    if (failure)
        std::rethrow_exception(failure);
    return scores;
}

std::vector<std::int64_t> rankSchemes(const std::vector<double> &scores, std::size_t most)
{
    std::vector<std::int64_t> order(scores.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = std::int64_t(i + 1);
    const std::size_t keep = std::min(most, order.size());
    std::partial_sort(order.begin(), order.begin() + std::ptrdiff_t(keep), order.end(),
                      [&](std::int64_t a, std::int64_t b) {
                          const double sa = scores[std::size_t(a - 1)];
                          const double sb = scores[std::size_t(b - 1)];
                          return sa < sb || (sa == sb && a < b);
                      });
    order.resize(keep);
    return order;
}

std::vector<std::uint32_t> schemePoints(const Sampler &sampler, std::uint64_t seed,
                                        std::int64_t scheme)
{
    Sampler::Workspace ws;
    std::vector<std::uint32_t> points;
    sampler.draw(seed, std::uint64_t(scheme), ws, points);
    std::sort(points.begin(), points.end());
    return points;
}

} // namespace dtolvan7
