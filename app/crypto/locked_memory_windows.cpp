#include "crypto/locked_memory.h"

#include "crypto/secure_memory.h"

#include <new>
#include <windows.h>

// VirtualAlloc gives whole pages; VirtualLock keeps them in physical memory (and so out of the
// page file). Windows Error Reporting dumps are kept away for the whole process at start-up.

void* allocateLockedMemory(std::size_t size)
{
    void* pages = ::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!pages)
        throw std::bad_alloc();
    (void)::VirtualLock(pages, size); // best effort: the working-set quota may be reached
    return pages;
}

void freeLockedMemory(void* data, std::size_t size)
{
    if (!data)
        return;
    secureWipe(data, size);
    (void)::VirtualUnlock(data, size);
    ::VirtualFree(data, 0, MEM_RELEASE);
}
