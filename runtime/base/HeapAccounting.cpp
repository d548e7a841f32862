#include "runtime/base/HeapAccounting.h"

#include <gmp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "runtime/base/ExitStatus.h"
#include "runtime/base/HeldCount.h"
#include "runtime/base/Settings.h"
#include "runtime/platform/Exit.h"
#include "runtime/platform/Mutex.h"
#include "runtime/platform/ThreadOwned.h"

namespace rt {

namespace {

// Each on a line of its own: every thread reads gInUse at its rises (HeldCount.h), and
// the others are written at other times.
alignas(64) std::atomic<std::int64_t> gInUse{0};
alignas(64) std::atomic<std::int64_t> gPeak{0};
alignas(64) std::atomic<std::int64_t> gTotal{0};

// The first fatal end writes its report and exits; any other thread that reaches an end
// meanwhile waits for that report and exits with the same status, so the report is whole.
std::atomic<bool> gEnding{false};
std::atomic<int> gEndStatus{-1};

// Written by start-up before any other thread exists; read-only afterwards.
HeapEndReports gReports;

template <class Report>
[[noreturn]] void endOnce(int status, Report report) {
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
  if (max != 0 && bytes >= max) heapExhausted();
}

void* gmpAllocate(std::size_t bytes) {
  return heapAllocate(bytes);
}

void* gmpReallocate(void* p, std::size_t oldBytes, std::size_t newBytes) {
  return heapReallocate(p, oldBytes, newBytes);
}

void gmpRelease(void* p, std::size_t bytes) {
  heapRelease(p, bytes);
}

}  // namespace

void installHeapAccounting() {
  mp_set_memory_functions(gmpAllocate, gmpReallocate, gmpRelease);
}

namespace {

// Without a maximum, each thread holds its changes and passes them on in batches, so that
// threads allocating at the same time do not all contend for the same counters. Bytes in
// use are a held count (HeldCount.h: a release its thread's pending bytes do not cover
// goes to the shared count at once), so their peak is never above the truth, and exact
// when one thread allocates or the threads have settled (settleHeapCount); the total
// allocated is passed on when a batch is full. A thread's rises raise a peak of its own,
// in its record, so that threads allocating at once write no shared peak; the peak read
// is the largest of them and the shared one. Readers add every thread's pending changes
// (each thread's record is on a list), so what they read at exit is exact. With a maximum
// set, every change goes to the shared count at once, so the end comes at the exact byte.
constexpr std::int64_t kBatchBytes = 64 * 1024;

std::int64_t publish(std::int64_t inUseDelta, std::int64_t totalDelta);

// A thread's changes not yet in the shared count. Written by its thread alone (relaxed
// loads and stores), read by any reader under gRecordsMutex, which also guards the list.
// It joins the list at its thread's first change; a thread that ends (tests: runtime
// threads live as long as the process) publishes what it kept and leaves the list.
struct PendingCount {
  std::atomic<std::int64_t> inUse{0};
  std::atomic<std::int64_t> total{0};
  std::atomic<std::int64_t> peak{0};  // the bytes in use at most, as this thread's rises saw
  std::atomic<std::int64_t> seen{0};  // what this thread last saw of gInUse (HeldCount.h)
  PendingCount* next = nullptr;
  PendingCount* prev = nullptr;
  bool listed = false;

  ~PendingCount();
};

platform::Mutex gRecordsMutex{LockRank::HeapRecords};
PendingCount* gRecords GUARDED_BY(gRecordsMutex) = nullptr;

// (ThreadOwned: the record leaves the list before its memory is freed, on every system.)
using ThreadPending = platform::ThreadOwned<PendingCount>;

// The calling thread's record; with none (Windows refused its memory), the changes go to
// the shared count at once, as with a maximum.
PendingCount* threadPending() { return ThreadPending::get(); }

PendingCount::~PendingCount() {
  if (!listed) return;
  platform::MutexLock lock(gRecordsMutex);
  publish(inUse.load(std::memory_order_relaxed), total.load(std::memory_order_relaxed));
  raisePeakTo(gPeak, peak.load(std::memory_order_relaxed));
  inUse.store(0, std::memory_order_relaxed);
  total.store(0, std::memory_order_relaxed);
  if (prev != nullptr) prev->next = next;
  if (next != nullptr) next->prev = prev;
  if (gRecords == this) gRecords = next;
  listed = false;
}

void listPending(PendingCount& p) {
  platform::MutexLock lock(gRecordsMutex);
  p.next = gRecords;
  if (gRecords != nullptr) gRecords->prev = &p;
  gRecords = &p;
  p.listed = true;
}

void raisePeakIfAbove(std::int64_t now) {
  raisePeakTo(gPeak, now);
}

std::int64_t publish(std::int64_t inUseDelta, std::int64_t totalDelta) {
  if (totalDelta != 0) gTotal.fetch_add(totalDelta, std::memory_order_relaxed);
  const std::int64_t now = gInUse.fetch_add(inUseDelta, std::memory_order_relaxed) + inUseDelta;
  raisePeakIfAbove(now);
  return now;
}

struct PendingSums {
  std::int64_t inUse = 0;
  std::int64_t total = 0;
  std::int64_t peak = 0;  // the largest of the threads' own peaks
};

PendingSums pendingSums() {
  PendingSums sums;
  platform::MutexLock lock(gRecordsMutex);
  for (const PendingCount* p = gRecords; p != nullptr; p = p->next) {
    sums.inUse += p->inUse.load(std::memory_order_relaxed);
    sums.total += p->total.load(std::memory_order_relaxed);
    sums.peak = std::max(sums.peak, p->peak.load(std::memory_order_relaxed));
  }
  return sums;
}

}  // namespace

void noteAllocated(std::size_t bytes) {
  checkRequest(bytes);
  auto delta = static_cast<std::int64_t>(bytes);
  PendingCount* pending = threadPending();
  std::uint64_t max = maxHeap();
  if (max != 0 || pending == nullptr) {
    // (With what this thread held from before the maximum was read, if anything.)
    std::int64_t held = 0;
    if (pending != nullptr) {
      held = pending->inUse.load(std::memory_order_relaxed);
      if (held != 0) pending->inUse.store(0, std::memory_order_relaxed);
    }
    std::int64_t now = publish(delta + held, delta);
    if (max != 0 && now > 0 && static_cast<std::uint64_t>(now) > max) heapExhausted();
    return;
  }
  PendingCount& p = *pending;
  if (!p.listed) listPending(p);
  addToHeldCount<HeldCountRules<kBatchBytes>>(
      &p.inUse, &p.seen, gInUse, delta,
      [&p](std::int64_t estimate) { return estimate > p.peak.load(std::memory_order_relaxed); },
      [&p](std::int64_t now) { raiseOwnPeakTo(p.peak, now); });
  const std::int64_t total = p.total.load(std::memory_order_relaxed) + delta;
  if (total >= kBatchBytes) {
    gTotal.fetch_add(total, std::memory_order_relaxed);
    p.total.store(0, std::memory_order_relaxed);
  } else {
    p.total.store(total, std::memory_order_relaxed);
  }
}

void noteReleased(std::size_t bytes) {
  auto delta = static_cast<std::int64_t>(bytes);
  PendingCount* pending = threadPending();
  if (maxHeap() != 0 || pending == nullptr) {
    gInUse.fetch_sub(delta, std::memory_order_relaxed);
    return;
  }
  addToHeldCount<HeldCountRules<kBatchBytes>>(
      &pending->inUse, &pending->seen, gInUse, -delta,
      [](std::int64_t) { return false; },  // (a fall raises no peak)
      [pending](std::int64_t now) { raiseOwnPeakTo(pending->peak, now); });
}

void settleHeapCount() {
  PendingCount* p = threadPending();
  if (p == nullptr || !p->listed) return;
  settleHeldCount(p->inUse, p->seen, gInUse,
                  [p](std::int64_t now) { raiseOwnPeakTo(p->peak, now); });
}

// The readers add every thread's pending changes.
std::int64_t heapBytesInUse() {
  return gInUse.load(std::memory_order_relaxed) + pendingSums().inUse;
}

std::int64_t peakHeapBytes() {
  const PendingSums pending = pendingSums();
  return std::max({gPeak.load(std::memory_order_relaxed), pending.peak,
                   gInUse.load(std::memory_order_relaxed) + pending.inUse});
}

std::int64_t totalHeapBytesAllocated() {
  return gTotal.load(std::memory_order_relaxed) + pendingSums().total;
}

void* heapAllocate(std::size_t bytes) {
  checkRequest(bytes);
  void* p = std::malloc(bytes);
  if (p == nullptr && bytes != 0) outOfMemory();
  noteAllocated(bytes);
  return p;
}

void* heapReallocate(void* p, std::size_t oldBytes, std::size_t newBytes) {
  checkRequest(newBytes);
  void* q = std::realloc(p, newBytes);
  if (q == nullptr && newBytes != 0) outOfMemory();
  if (newBytes >= oldBytes) {
    noteAllocated(newBytes - oldBytes);
  } else {
    noteReleased(oldBytes - newBytes);
  }
  return q;
}

void heapRelease(void* p, std::size_t bytes) {
  if (p == nullptr) return;
  std::free(p);
  noteReleased(bytes);
}

void* allocRuntimeTable(std::size_t bytes, const char* purpose) {
  void* p = std::malloc(bytes);
  if (p == nullptr && bytes != 0) runtimeTableAllocationFailed(bytes, purpose);
  return p;
}

void setHeapEndReports(const HeapEndReports& reports) { gReports = reports; }

void heapExhausted() {
  endOnce(kExitHeapExhausted, [] {
    if (gReports.heapExhausted) gReports.heapExhausted(maxHeap());
  });
}

void outOfMemory() {
  endOnce(kExitFailure, [] {
    if (gReports.outOfMemory) gReports.outOfMemory();
  });
}

void runtimeTableAllocationFailed(std::size_t bytes, const char* purpose) {
  endOnce(kExitRuntimeTablesFailed, [&] {
    if (gReports.tablesFailed) gReports.tablesFailed(bytes, purpose);
  });
}

}  // namespace rt
