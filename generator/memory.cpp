#include "memory.h"

#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>

namespace dtolvan7 {

namespace {

constexpr std::size_t hugePage = std::size_t(2) << 20;
// Below this a block is left to malloc: a huge page would be mostly empty.
constexpr std::size_t largeBlock = 4 * hugePage;
// FFTW's widest vectors.
constexpr std::size_t alignment = 64;

std::size_t pages(std::size_t bytes)
{
    return (bytes + 4095) & ~std::size_t(4095);
}

} // namespace

void *allocateLarge(std::size_t bytes)
{
    if (bytes < largeBlock) {
        void *p = std::aligned_alloc(alignment, (bytes / alignment + 1) * alignment);
        if (!p)
            throw std::bad_alloc();
        return p;
    }
    // Mapped with room to start at a huge-page boundary, the rest given back.
    const std::size_t size = pages(bytes);
    void *mapped = ::mmap(nullptr, size + hugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + hugePage - 1) & ~std::uintptr_t(hugePage - 1);
    if (aligned > start)
        ::munmap(mapped, aligned - start);
    ::munmap(reinterpret_cast<void *>(aligned + size), start + hugePage - aligned);
    void *p = reinterpret_cast<void *>(aligned);
    preferHugePages(p, size);
    return p;
}

void preferHugePages(void *p, std::size_t bytes)
{
#ifdef MADV_HUGEPAGE
    if (bytes < largeBlock)
        return;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = (start + hugePage - 1) & ~std::uintptr_t(hugePage - 1);
    const std::uintptr_t end = (start + bytes) & ~std::uintptr_t(hugePage - 1);
    if (end > first)
        ::madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);   // only a wish
#else
    (void)p;
    (void)bytes;
#endif
}

void proveRoom(std::size_t bytes)
{
    // Mapped as malloc maps, counted alike by the limits (address space,
    // data) and the commit charge; never touched, so it costs no memory.
    void *p = ::mmap(nullptr, pages(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    ::munmap(p, pages(bytes));
}

void freeLarge(void *p, std::size_t bytes)
{
    if (!p)
        return;
    if (bytes < largeBlock)
        std::free(p);
    else
        ::munmap(p, pages(bytes));
}

} // namespace dtolvan7
