/*
 * Runs numbered parts on the calling thread plus a few more, each taking the next index from a
 * shared atomic counter. A part that throws records the first exception and pushes the counter to
 * the end, so the others stop after their current part.
 */
#include "parallel.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace dtolvan7 {

void inParallel(int parts, int threads, const std::function<void(int)> &part)
{
    std::atomic<int> next{0};
    std::mutex mutex;
    std::exception_ptr failure;
    auto work = [&] {
        for (int i; (i = next.fetch_add(1)) < parts;) {
            try {
                part(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex);
                if (!failure)
                    failure = std::current_exception();
                next.store(parts);
            }
        }
    };
    std::vector<std::thread> pool;
    // With parts of 0 or less, no thread starts and work() returns at once.
    const int extra = std::min(threads, parts) - 1;
    try {
        pool.reserve(std::size_t(std::max(extra, 0)));
        for (int t = 0; t < extra; ++t)
            pool.emplace_back(work);
    } catch (const std::exception &) {
        // The threads there are do the rest.
    }
    work();
    for (auto &t : pool)
        t.join();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace dtolvan7
