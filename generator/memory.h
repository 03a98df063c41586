#ifndef DTOLVAN7_MEMORY_H
#define DTOLVAN7_MEMORY_H

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace dtolvan7 {

// Memory for the tables and workspaces the size of the grid. On a large grid
// their first touch, a page fault every 4 kB, costs more than the work done
// in them, so large blocks are asked for huge pages. Aligned for FFTW; not
// zeroed. Throws std::bad_alloc.
void *allocateLarge(std::size_t bytes);
void freeLarge(void *p, std::size_t bytes);
// The same wish for a large block that came from elsewhere, before it is
// first written (the whole huge pages inside it).
void preferHugePages(void *p, std::size_t bytes);
// Throws std::bad_alloc unless `bytes` more could be allocated now; keeps
// none of it. For code that aborts the process where an allocation fails.
void proveRoom(std::size_t bytes);

// A vector in such memory whose elements start unwritten (resize(n) does not
// touch them): whoever computes them writes them first, in parallel.
template <class T>
struct LargeAllocator {
    using value_type = T;
    LargeAllocator() = default;
    template <class U>
    LargeAllocator(const LargeAllocator<U> &) {}
    T *allocate(std::size_t n)
    {
        if (n > std::size_t(-1) / sizeof(T))
            throw std::bad_alloc();
        return static_cast<T *>(allocateLarge(n * sizeof(T)));
    }
    void deallocate(T *p, std::size_t n) { freeLarge(p, n * sizeof(T)); }
    template <class U>
    void construct(U *p) noexcept
    {
        ::new (static_cast<void *>(p)) U;
    }
    template <class U, class... A>
    void construct(U *p, A &&...a)
    {
        ::new (static_cast<void *>(p)) U(std::forward<A>(a)...);
    }
    template <class U>
    bool operator==(const LargeAllocator<U> &) const { return true; }
    template <class U>
    bool operator!=(const LargeAllocator<U> &) const { return false; }
};

template <class T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

} // namespace dtolvan7

#endif
