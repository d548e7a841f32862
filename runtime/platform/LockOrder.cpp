/*
 * Keeps a per-thread stack of held locks with their ranks and ends the process when an acquisition
 * breaks the order. acquire checks every held entry before pushing; release removes the newest
 * entry for the lock and closes the gap, so releases may come in any order; broken hands its
 * message to the report set by setReport, else to standard error, then aborts.
 */
#include "runtime/platform/LockOrder.h"

#if RT_CHECKS

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace rt::lockorder {

namespace {

// The locks the calling thread holds, in the order taken. The most a thread holds is
// every worker lock at once plus a few others.
struct Held {
  const void* lock;
  int rank;
};
constexpr int kMaxHeld = 300;
thread_local Held tHeld[kMaxHeld];
thread_local int tCount = 0;

std::atomic<Report> gReport{nullptr};

[[noreturn]] __attribute__((format(printf, 1, 2))) void broken(const char* format, ...) {
  char message[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (Report report = gReport.load(std::memory_order_acquire); report != nullptr) report(message);
  // No report set (or it returned): the message alone.
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void acquire(const void* lock, int rank) {
  for (int i = 0; i < tCount; ++i) {
    if (tHeld[i].lock == lock) broken("lock order: a lock taken again by the thread holding it");
    // Checked before the rank test, which a held leaf (rank INT_MAX) would also fail, so that the
    // message names the leaf rule.
    if (tHeld[i].rank == static_cast<int>(LockRank::Leaf))
      broken("lock order: a lock of rank %d taken while an unranked lock (a leaf) is held", rank);
    // Equal ranks fail too: two slot locks (both rank 10) never nest, while worker 0 then worker 1
    // (ranks 100, 101) pass.
    if (tHeld[i].rank >= rank)
      broken("lock order: a lock of rank %d taken while one of rank %d is held", rank,
             tHeld[i].rank);
  }
  if (tCount == kMaxHeld) broken("lock order: more than %d locks held at once", kMaxHeld);
  tHeld[tCount++] = {lock, rank};
}

void release(const void* lock) {
  for (int i = tCount - 1; i >= 0; --i) {
    if (tHeld[i].lock != lock) continue;
    for (int j = i; j + 1 < tCount; ++j) tHeld[j] = tHeld[j + 1];
    --tCount;
    return;
  }
  broken("lock order: a lock released by a thread that does not hold it");
}

bool holds(const void* lock) {
  for (int i = 0; i < tCount; ++i)
    if (tHeld[i].lock == lock) return true;
  return false;
}

void setReport(Report report) {
  gReport.store(report, std::memory_order_release);
}

}  // namespace rt::lockorder

#endif
