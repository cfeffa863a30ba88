#include "crypto/locked_memory.h"

#include "crypto/secure_memory.h"

#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace {

std::size_t wholePages(std::size_t size)
{
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

} // namespace

void* allocateLockedMemory(std::size_t size)
{
    const std::size_t length = wholePages(size);
    void* pages = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED)
        throw std::bad_alloc();
    // Both are best effort: the memory-lock limit may be reached, and not every system knows the
    // advice. A key in ordinary memory is still a working key.
    (void)::mlock(pages, length);
#ifdef MADV_DONTDUMP
    (void)::madvise(pages, length, MADV_DONTDUMP);
#endif
    return pages;
}

void freeLockedMemory(void* data, std::size_t size)
{
    if (!data)
        return;
    const std::size_t length = wholePages(size);
    secureWipe(data, length);
    (void)::munlock(data, length);
    ::munmap(data, length);
}
