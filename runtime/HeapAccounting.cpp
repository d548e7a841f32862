/*
 * Counts the bytes of the heap in use, their peak and their running total in atomic counters, and
 * ends the run when a configured maximum is passed. GMP's memory calls are routed through
 * heapAllocate, gmpReallocate and heapRelease once installHeapAccounting has run, so its blocks
 * are counted like the runtime's own. Each fatal path goes through endOnce, so exactly one report
 * is written even when several threads fail at once.
 */
#include "runtime/HeapAccounting.h"

#include <gmp.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "runtime/ErrorLine.h"
#include "runtime/Report.h"
#include "runtime/Settings.h"
#include "runtime/Startup.h"
#include "runtime/platform/Exit.h"

namespace rt {

namespace {

std::atomic<std::int64_t> gInUse{0};
std::atomic<std::int64_t> gPeak{0};
std::atomic<std::int64_t> gTotal{0};

// The first fatal end writes its report and exits; any other thread that reaches an end
// meanwhile waits for that report and exits with the same status, so the report is whole.
std::atomic<bool> gEnding{false};
std::atomic<int> gEndStatus{-1};

template <class Report>
[[noreturn]] void endOnce(int status, Report report) {
  // exchange returns false only to the first thread to get here; that thread alone reports.
  if (!gEnding.exchange(true, std::memory_order_acq_rel)) {
    report();
    gEndStatus.store(status, std::memory_order_release);
    platform::exitProcess(status);
  }
  int s;
  while ((s = gEndStatus.load(std::memory_order_acquire)) < 0) std::this_thread::yield();
  platform::exitProcess(s);
}

std::uint64_t maxHeap() {
  return runtimeSettings().maxHeapBytes;
}

// A single request at least as large as the maximum ends the run before it is tried.
void checkRequest(std::size_t bytes) {
  std::uint64_t max = maxHeap();
  // A maximum of 0 means no limit; with a maximum of 1000, a single request of 1000 ends the run
  // even when nothing else is in use.
  if (max != 0 && bytes >= max) heapExhausted();
}

void* gmpAllocate(std::size_t bytes) {
  return heapAllocate(bytes);
}

void* gmpReallocate(void* p, std::size_t oldBytes, std::size_t newBytes) {
  checkRequest(newBytes);
  void* q = std::realloc(p, newBytes);
  if (q == nullptr && newBytes != 0) outOfMemory();
  // Only the change in size is counted: going from 100 to 300 bytes notes 200, and going from 300
  // to 100 releases 200.
  if (newBytes >= oldBytes) {
    noteAllocated(newBytes - oldBytes);
  } else {
    noteReleased(oldBytes - newBytes);
  }
  return q;
}

void gmpRelease(void* p, std::size_t bytes) {
  heapRelease(p, bytes);
}

}  // namespace

void installHeapAccounting() {
  mp_set_memory_functions(gmpAllocate, gmpReallocate, gmpRelease);
}

void noteAllocated(std::size_t bytes) {
  checkRequest(bytes);
  auto delta = static_cast<std::int64_t>(bytes);
  gTotal.fetch_add(delta, std::memory_order_relaxed);
  std::int64_t now = gInUse.fetch_add(delta, std::memory_order_relaxed) + delta;
  std::int64_t peak = gPeak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop stops once another thread has recorded a peak at
  // least as high.
  while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  std::uint64_t max = maxHeap();
  // The check now > 0 keeps a negative count from being cast to a huge unsigned value.
  if (max != 0 && now > 0 && static_cast<std::uint64_t>(now) > max) heapExhausted();
}

void noteReleased(std::size_t bytes) {
  gInUse.fetch_sub(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
}

std::int64_t heapBytesInUse() {
  return gInUse.load(std::memory_order_relaxed);
}

std::int64_t peakHeapBytes() {
  return gPeak.load(std::memory_order_relaxed);
}

std::int64_t totalHeapBytesAllocated() {
  return gTotal.load(std::memory_order_relaxed);
}

void* heapAllocate(std::size_t bytes) {
  checkRequest(bytes);
  void* p = std::malloc(bytes);
  if (p == nullptr && bytes != 0) outOfMemory();
  noteAllocated(bytes);
  return p;
}

void heapRelease(void* p, std::size_t bytes) {
  if (p == nullptr) return;
  std::free(p);
  noteReleased(bytes);
}

void* allocRuntimeTable(std::size_t bytes, const char* purpose) {
  // Runtime tables are neither counted nor limited by the maximum.
  void* p = std::malloc(bytes);
  if (p == nullptr && bytes != 0) runtimeTableAllocationFailed(bytes, purpose);
  return p;
}

void heapExhausted() {
  endOnce(kExitHeapExhausted, [] { reportHeapExhausted(maxHeap()); });
}

void outOfMemory() {
  endOnce(kExitFailure, [] { errorBelch("%s", kOutOfMemoryText); });
}

void runtimeTableAllocationFailed(std::size_t bytes, const char* purpose) {
  endOnce(kExitRuntimeTablesFailed, [&] { reportAllocationFailure(bytes, purpose); });
}

}  // namespace rt
