// Heap accounting: an honest count of the bytes that the program's data holds, and the
// maximum heap size (-M).
//
// Owns: the count of bytes in use by GMP numbers (through GMP's memory functions), list
// storage (HeapAllocator), task stacks (the stack pool reports them) and stream buffers (the
// streams report them); the end of the run when the count passes the maximum; the ends for
// memory the operating system refuses ("out of memory", status 1) and for the runtime's own
// tables (the allocation-failure report, status 254). The reports themselves are hooks
// (setHeapEndReports).
//
// Invariants:
//  - Every byte counted by noteAllocated is uncounted by exactly one noteReleased.
//  - With a maximum set, a count above it ends the process with the heap-exhausted report
//    (written once) and status 251; a single request at least as large as the maximum does
//    so before it is even tried. No stream is flushed: pending output is lost.
//  - The ends run from any thread and in any lock state: they write their report straight to
//    the C library's standard error and end the process with _exit, so no destructor and no
//    lock of the runtime is involved, and no other thread can race the exit.
//  - Without a maximum, bytes in use are a held count (HeldCount.h), one pending count per
//    thread: their peak is never above the truth, and exact when one thread allocates or
//    the threads have settled (settleHeapCount).
// Locking: the count is shared atomics and one pending record per thread, written by its
// thread alone. With a maximum, every change goes to the shared count at once; without
// one, each thread passes its changes on in batches of up to 64 KB, and readers add every
// thread's pending record (each is on a list under a mutex), so what they read is exact
// once the threads are still (at exit). The maximum is read from the runtime settings,
// which are read-only once the options are processed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

namespace rt {

// Routes GMP's allocations through the count. Call once at start-up, before any GMP number
// exists (numbers allocated before would be uncounted when they are freed).
void installHeapAccounting();

// Bytes allocated for program data (stack pool, stream buffers). May end the run: never
// call with a lock held that the exit could need (it needs none).
void noteAllocated(std::size_t bytes);
void noteReleased(std::size_t bytes);

// The calling thread passes what it holds of the bytes in use on to the shared count (a
// serving thread, when its worker goes idle), so that a peak the threads see out together
// is counted exactly.
void settleHeapCount();

// The bytes counted now, the most ever counted at once, and all bytes ever counted.
std::int64_t heapBytesInUse();
std::int64_t peakHeapBytes();
std::int64_t totalHeapBytesAllocated();

// malloc/free with the count: a request the system refuses ends the run with "out of
// memory" and status 1; requests beyond the maximum end it with status 251.
void* heapAllocate(std::size_t bytes);
void heapRelease(void* p, std::size_t bytes);
// realloc with the count: `oldBytes` is what `p` holds (0 with p null); the same ends.
void* heapReallocate(void* p, std::size_t oldBytes, std::size_t newBytes);

// For the runtime's own tables: malloc, or the allocation-failure report and status 254.
void* allocRuntimeTable(std::size_t bytes, const char* purpose);

// What the ends write before the process goes: the reports are the process shell's (their
// texts live there), and start-up sets them before any other thread exists. An end whose
// report is not set writes nothing; its status is the same.
struct HeapEndReports {
  void (*heapExhausted)(std::uint64_t maxHeapBytes) = nullptr;
  void (*outOfMemory)() = nullptr;
  void (*tablesFailed)(std::size_t bytes, const char* purpose) = nullptr;
};
void setHeapEndReports(const HeapEndReports& reports);

// The ends themselves. Never return.
[[noreturn]] void heapExhausted();
[[noreturn]] void outOfMemory();
[[noreturn]] void runtimeTableAllocationFailed(std::size_t bytes, const char* purpose);

// A standard allocator for the program's list storage, counted like GMP's numbers.
template <class T>
struct HeapAllocator {
  using value_type = T;
  HeapAllocator() noexcept = default;
  template <class U>
  HeapAllocator(const HeapAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= alignof(std::max_align_t), "malloc's alignment is not enough");
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) outOfMemory();
    return static_cast<T*>(heapAllocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { heapRelease(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const HeapAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace rt
