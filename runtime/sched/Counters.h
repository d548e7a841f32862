// Counters: what the scheduler counts, and the statistics it reports at exit.
//
// Owns: the count of live tasks and of task stacks in use, their peaks, and the gathering of
// every worker's counters into one SchedulerStats when the report is made. The per-worker
// counters themselves live in the workers (Worker.h), written by their serving threads (a
// few by the thread that deals or blocks, with atomic adds), and are summed here.
//
// Live tasks and stacks in use are counted on 64-bit words: live tasks in the low half,
// stacks in the high half (kStackUnit). A fork adds 1, a task's first start adds a stack,
// its end takes both back. A peak cannot be summed from per-worker peaks, and ordering
// every change on one shared word cost several workers dearly (skynet 10k on 8 workers
// 5.3 ms against 3.6 ms without any count, interleaved), so the count is split:
//  - each worker keeps what its serving thread added and has not yet passed on in
//    Worker::pendingLive (plain loads and stores: one thread serves a worker at a time, and
//    the hand-over orders them); both halves are never negative;
//  - the shared word, Sched::liveTasks, takes a worker's pending count when it reaches
//    kPendingLiveLimit in either half and when the worker stops running tasks (idle,
//    handed on, released for a blocking call: settlePendingLive), an end that its worker's
//    pending count does not cover, and every change from a thread serving no worker.
// So liveTasks + the sum of the pending counts is the count, and since no pending count is
// ever negative, liveTasks plus any one of them is never above it (liveTasks alone can even
// be below zero: a stack passed on late, its task's end taken at once). A rise is compared
// with the peaks as liveTasks + the riser's own pending count: never above the count of
// that moment, and below it by at most what the other workers hold pending. The peaks are therefore
// exact with one worker, exact whenever the other workers have settled (a peak that lasts
// until the workers go idle), and otherwise short of the true peak by less than
// kPendingLiveLimit per other worker; never above it.
// Invariants: liveTasks + the sum of every worker's pendingLive is live tasks + kStackUnit x
// stacks in use; each half of a pendingLive is in [0, kPendingLiveLimit); peakLiveTasks
// and peakStacks never exceed the largest values their halves have had.
// Locking: atomics; a worker's pendingLive is written by its serving thread only.
#pragma once

#include <cstdint>

#include "runtime/sched/OsThread.h"
#include "runtime/sched/SchedState.h"
#include "runtime/sched/SwitchPath.h"

namespace rt {

inline constexpr int kMeasuredWorkers = 64;  // per-worker figures, for the first 64 workers

struct WorkerStats {
  std::uint64_t busyNs = 0;        // time with a task running on it (a real clock)
  std::uint64_t tasksRun = 0;      // tasks started on it
  std::uint64_t slicesEnded = 0;   // time slices the timer ended there
  std::uint64_t gaveWay = 0;       // tasks that gave way to a ready task there
  std::uint64_t dealt = 0;         // tasks it dealt to other workers
  std::uint64_t received = 0;      // tasks dealt to it
  std::uint64_t blockingNs = 0;    // time its tasks spent in blocking calls
  std::uint32_t longestQueue = 0;  // the most tasks its ready queue held at once
};

struct SchedulerStats {
  std::uint64_t tasksForked = 0;
  std::uint64_t contextSwitches = 0;
  std::uint64_t slotWaits = 0;
  std::uint64_t peakLiveTasks = 0;
  std::uint64_t blockingCalls = 0;
  std::uint64_t peakStacks = 0;      // task stacks in use at most
  std::uint64_t stuckTasks = 0;      // tasks found stuck by the idle check
  std::uint32_t workers = 0;
  WorkerStats worker[kMeasuredWorkers];
};

// The statistics of the running (or last) scheduler, exact when every task is at a switch
// point or stopped (at exit).
SchedulerStats schedulerStats();

namespace detail {
inline constexpr std::int64_t kStackUnit = std::int64_t{1} << 32;
inline constexpr std::int64_t kHalfMask = kStackUnit - 1;
// A worker passes its pending count on when either half reaches this. 32 keeps the
// shared word's locked adds to about one in 32 rises while the tree grows (skynet 10k on
// 8 workers: see docs/runtime.md, "Counting live tasks").
inline constexpr std::int64_t kPendingLiveLimit = 32;
// The halves of a count word. A sum of words can have a negative half (see above), so
// the low half is read as signed and the high half is what remains.
constexpr std::int64_t liveHalf(std::int64_t word) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(word));
}
constexpr std::int64_t stackHalf(std::int64_t word) {
  return (word - liveHalf(word)) / kStackUnit;
}
// A change that raised the count to `word` (live tasks and stacks): raises the peaks.
void raisePeaks(std::int64_t word);
RT_SWITCH_PATH void raisePeaksIfAbove(const Sched& s, std::int64_t word) {
  if (liveHalf(word) > s.peakLiveTasks.load(std::memory_order_relaxed) ||
      stackHalf(word) > s.peakStacks.load(std::memory_order_relaxed))
    raisePeaks(word);
}
}  // namespace detail

// Adds `delta` to the count of live tasks and stacks (see above): +1 a fork, +kStackUnit a
// first start, minus both at the end. `self`: the calling thread (null outside the
// runtime's threads).
RT_SWITCH_PATH void noteLive(OsThread* self, std::int64_t delta) {
  using namespace detail;
  Sched& s = *gSched;
  Worker* w = self != nullptr ? self->worker : nullptr;
  if (w == nullptr) {
    const std::int64_t now = s.liveTasks.fetch_add(delta, std::memory_order_relaxed) + delta;
    if (delta > 0) raisePeaksIfAbove(s, now);
    return;
  }
  const std::int64_t held = w->pendingLive.load(std::memory_order_relaxed);
  if (delta < 0) {
    // An end: taken from the pending count when both of its halves cover it (this worker
    // forked or started the task, or another that has not passed it on yet), else from the
    // shared word at once, so that the shared word never counts an ended task.
    if ((held & kHalfMask) >= ((-delta) & kHalfMask) && (held >> 32) >= ((-delta) >> 32)) {
      w->pendingLive.store(held + delta, std::memory_order_relaxed);
    } else {
      s.liveTasks.fetch_add(delta, std::memory_order_relaxed);
    }
    return;
  }
  const std::int64_t now = held + delta;
  if ((now & kHalfMask) >= kPendingLiveLimit || (now >> 32) >= kPendingLiveLimit) {
    w->pendingLive.store(0, std::memory_order_relaxed);
    raisePeaksIfAbove(s, s.liveTasks.fetch_add(now, std::memory_order_relaxed) + now);
    return;
  }
  w->pendingLive.store(now, std::memory_order_relaxed);
  raisePeaksIfAbove(s, s.liveTasks.load(std::memory_order_relaxed) + now);
}

// `w` stops running tasks (idle, handed on, released for a blocking call): its pending
// count goes to the shared word, so that a peak that lasts while the workers are idle is
// counted exactly. Called by w's serving thread.
inline void settlePendingLive(Worker* w) {
  const std::int64_t held = w->pendingLive.load(std::memory_order_relaxed);
  if (held == 0) return;
  w->pendingLive.store(0, std::memory_order_relaxed);
  Sched& s = *gSched;
  detail::raisePeaksIfAbove(s, s.liveTasks.fetch_add(held, std::memory_order_relaxed) + held);
}

// The count of live tasks and stacks now: exact when every worker is still (at exit), a
// moment's estimate otherwise (the dump).
std::int64_t liveCountNow();

// What a task that ends takes back: itself, and its stack if it ever ran.
inline std::int64_t liveEnding(bool hadStack) {
  return -1 - (hadStack ? detail::kStackUnit : 0);
}

}  // namespace rt
