#pragma once

#include <cstddef>

// Memory for key material: pages of their own, locked in memory (never written to swap) and left
// out of core dumps where the system allows. A failure to lock is not fatal: the memory is still
// given, as ordinary memory. Zero-filled; throws std::bad_alloc when none can be had.
void* allocateLockedMemory(std::size_t size);
// Wipes and gives back memory from allocateLockedMemory (the same size); nullptr does nothing.
void freeLockedMemory(void* data, std::size_t size);
