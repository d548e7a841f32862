/*
 * Thin POSIX wrappers over mmap, mprotect, madvise, getauxval, the stack rlimit and glibc's
 * mallopt, for task stacks and heap tuning. Most calls map one to one onto a system call;
 * mainStackCanReach derives a stack extent and may raise the soft limit.
 */
#include "runtime/platform/VirtualMemory.h"

#include <malloc.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "runtime/platform/FaultInjection.h"

namespace rt::platform {

std::size_t pageSize() {
  // Asked of the system once, on the first call; later calls read the cached value.
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

void* reserveLazy(std::size_t bytes) {
  // An injected fault fails the reservation as mmap would, with errno set to the injected error.
  if (const InjectedFault fault = nextCall(FaultSite::Mmap); fault.error != 0) {
    errno = fault.error;
    return nullptr;
  }
  // MAP_NORESERVE reserves no swap up front; pages get memory only when first touched.
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void releaseRegion(void* base, std::size_t bytes) { munmap(base, bytes); }

bool protectNone(void* base, std::size_t bytes) { return mprotect(base, bytes, PROT_NONE) == 0; }

bool armStackGuard(char* region) { return protectNone(region, pageSize()); }

void discardPages(void* base, std::size_t bytes) { madvise(base, bytes, MADV_DONTNEED); }

bool mainStackCanReach(const char* lowest) {
  // The top of the main thread's stack: the program's file name is the last thing the
  // system writes there, just below the end.
  const auto* execFn = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (execFn == nullptr) return false;
  const auto top = reinterpret_cast<std::uintptr_t>(execFn) + std::strlen(execFn) + 1;
  const auto bottom = reinterpret_cast<std::uintptr_t>(lowest);
  if (bottom >= top) return false;
  // With the top at 0x7fff0000 and lowest at 0x7ff00000, extent is 960 KB plus two pages of slack.
  const std::uintptr_t extent = top - bottom + 2 * pageSize();
  // The system keeps at least 128 MB below the stack's top free of other mappings; stay
  // well inside that.
  constexpr std::uintptr_t kGuaranteedFree = std::uintptr_t{64} << 20;
  if (extent > kGuaranteedFree) return false;
  rlimit limit{};
  if (getrlimit(RLIMIT_STACK, &limit) != 0) return false;
  // Only the soft limit is raised, and only when the hard limit leaves room for the extent.
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= extent) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < extent) return false;
  limit.rlim_cur = extent;
  return setrlimit(RLIMIT_STACK, &limit) == 0;
}

void limitMallocArenas(int arenas) { mallopt(M_ARENA_MAX, arenas); }

void keepFreedMemory(std::size_t largestKeptBlock, std::size_t keptTop) {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(largestKeptBlock));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(keptTop));
}

}  // namespace rt::platform
