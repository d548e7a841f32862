// VirtualMemory, on Windows: VirtualAlloc. A reservation is committed at once: committed
// pages cost memory only when first touched (demand-zero), as on POSIX, and the stack pool
// writes anywhere in what it reserved. A guard page is PAGE_NOACCESS; a task stack's guard is
// a PAGE_GUARD page above room for the fault's handling (armStackGuard, StackFault.h). Windows frees only
// whole reservations: a part of one is decommitted (its address space stays reserved until
// the whole goes back). The main thread's stack is the system's, of a size fixed at link
// time, so no task stack is placed on it; malloc's tuning has no counterpart in msvcrt's
// heap.
#include "runtime/platform/VirtualMemory.h"

#include <windows.h>

#include <cerrno>

#include "runtime/platform/FaultInjection.h"

namespace rt::platform {

std::size_t pageSize() {
  static const std::size_t size = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<std::size_t>(info.dwPageSize);
  }();
  return size;
}

void* reserveLazy(std::size_t bytes) {
  if (const InjectedFault fault = nextCall(FaultSite::Mmap); fault.error != 0) {
    errno = fault.error;
    return nullptr;
  }
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void releaseRegion(void* base, std::size_t bytes) {
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(base, &info, sizeof info) != 0 && info.AllocationBase == base) {
    // The whole reservation, when `bytes` reaches its end.
    MEMORY_BASIC_INFORMATION last{};
    char* end = static_cast<char*>(base) + bytes;
    if (VirtualQuery(end, &last, sizeof last) == 0 || last.AllocationBase != base) {
      VirtualFree(base, 0, MEM_RELEASE);
      return;
    }
  }
  VirtualFree(base, bytes, MEM_DECOMMIT);
}

bool protectNone(void* base, std::size_t bytes) {
  DWORD old = 0;
  return VirtualProtect(base, bytes, PAGE_NOACCESS, &old) != 0;
}

bool armStackGuard(char* region) {
  DWORD old = 0;
  return protectNone(region, pageSize()) &&
         VirtualProtect(region + kStackFaultRoom, pageSize(), PAGE_READWRITE | PAGE_GUARD, &old) != 0;
}

void discardPages(void* base, std::size_t bytes) {
  // Decommit and commit again: the pages read as zero and cost nothing until touched.
  VirtualFree(base, bytes, MEM_DECOMMIT);
  VirtualAlloc(base, bytes, MEM_COMMIT, PAGE_READWRITE);
}

bool mainStackCanReach(const char*) { return false; }

void limitMallocArenas(int) {}

void keepFreedMemory(std::size_t, std::size_t) {}

}  // namespace rt::platform
