#include "runtime/platform/VirtualMemory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace rt::platform {

std::size_t pageSize() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

void* reserveLazy(std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void releaseRegion(void* base, std::size_t bytes) { munmap(base, bytes); }

bool protectNone(void* base, std::size_t bytes) { return mprotect(base, bytes, PROT_NONE) == 0; }

void discardPages(void* base, std::size_t bytes) { madvise(base, bytes, MADV_DONTNEED); }

void limitMallocArenas(int arenas) { mallopt(M_ARENA_MAX, arenas); }

void keepFreedMemory(std::size_t largestKeptBlock, std::size_t keptTop) {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(largestKeptBlock));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(keptTop));
}

}  // namespace rt::platform
