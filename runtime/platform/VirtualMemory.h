// Virtual memory for task stacks: reserve address space that costs memory only when touched.
#pragma once

#include <cstddef>

namespace rt::platform {

std::size_t pageSize();

// Reserves `bytes` of read-write address space, committed lazily; nullptr on failure.
void* reserveLazy(std::size_t bytes);
// Returns the region to the system.
void releaseRegion(void* base, std::size_t bytes);
// Makes the range inaccessible (a guard page); false when the system refuses.
bool protectNone(void* base, std::size_t bytes);
// Room a stack's region keeps below its guard page for the system's handling of a fault on
// the guard: Windows dispatches the exception on the faulting stack itself (StackFault.h).
#if defined(_WIN32)
inline constexpr std::size_t kStackFaultRoom = 64 * 1024;
#else
inline constexpr std::size_t kStackFaultRoom = 0;
#endif
// Arms the guard of a stack whose region starts at `region`: the page kStackFaultRoom above
// it (POSIX: the region's first page, inaccessible; Windows: the first page inaccessible
// and the guard page one that the system reports once, PAGE_GUARD). False when refused.
bool armStackGuard(char* region);
// Drops the memory behind the range; its contents read as zero afterwards.
void discardPages(void* base, std::size_t bytes);

// Makes sure the main thread's own stack may grow down to `lowest` (raising the soft
// stack-size limit when needed and allowed), for a region that the system keeps free below
// the stack. False when it cannot: the limit cannot be raised, or `lowest` lies further
// below the stack's top than the free space the system guarantees there.
bool mainStackCanReach(const char* lowest);

// Caps the number of malloc arenas (threads beyond it share the existing ones).
void limitMallocArenas(int arenas);

// Makes malloc keep freed memory for reuse instead of giving it back to the system: blocks
// up to `largestKeptBlock` come from the heap rather than from a mapping of their own, and
// free space at the top of a heap is given back only beyond `keptTop` bytes.
void keepFreedMemory(std::size_t largestKeptBlock, std::size_t keptTop);

}  // namespace rt::platform
