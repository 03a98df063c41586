#ifndef DTOLVAN7_PARALLEL_H
#define DTOLVAN7_PARALLEL_H

#include <cstddef>
#include <algorithm>
#include <functional>

namespace dtolvan7 {

// part(i) for each i in 0..parts-1, on the calling thread and up to
// threads-1 more; threads that cannot be started are done without. The
// first exception a part throws is thrown here once all have ended.
void inParallel(int parts, int threads, const std::function<void(int)> &part);

// [0, count) cut into `parts` ranges of nearly equal size: where range i starts.
inline std::size_t rangeStart(std::size_t count, int parts, int i)
{
    return count / std::size_t(parts) * std::size_t(i) + std::min(count % std::size_t(parts), std::size_t(i));
}

} // namespace dtolvan7

#endif
