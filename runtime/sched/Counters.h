// Counters: what the scheduler counts, and the statistics it reports at exit.
//
// Owns: the count of live tasks and of task stacks in use, their peaks, and the gathering of
// every worker's counters into one SchedulerStats when the report is made. The per-worker
// counters themselves live in the workers (Worker.h), written by their serving threads (a
// few by the thread that deals or blocks, with atomic adds), and are summed here.
//
// Live tasks and stacks in use are one 64-bit word: live tasks in the low half, stacks in
// the high half (kStackUnit). A fork adds 1, a task's first start adds a stack, its end
// takes both back. Peaks are exact: every change is ordered on one word, and only a change
// that raises a half looks at its peak.
//  - With one worker, the thread serving it (one at a time; the hand-over orders them)
//    counts in ownedLive with plain loads and stores; a thread without the worker (a fork
//    from outside any task) adds to liveTasks atomically. The sum of the two is the count.
//    The atomic add on every change instead made 1,000,000 forks and joins on one worker
//    12-15% slower (pinned, interleaved; docs/runtime.md, "Counting live tasks").
//  - With several workers, every change is an atomic add to liveTasks: forks and ends on
//    different workers are ordered on that word, which is what makes the peak exact (a peak
//    cannot be summed from per-thread peaks). The earlier per-thread batches made the
//    count and peak lag by up to 64 per thread, and the report never saw the remainder.
// Invariants: liveTasks + ownedLive is live tasks + kStackUnit x stacks in use;
// peakLiveTasks and peakStacks are the largest values their halves have had.
// Locking: atomics; ownedLive is written by the serving thread of the single worker only.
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
// A change that raised the count to `word` (live tasks and stacks): raises the peaks.
void raisePeaks(std::int64_t word);
RT_SWITCH_PATH void raisePeaksIfAbove(const Sched& s, std::int64_t word) {
  if ((word & (kStackUnit - 1)) > s.peakLiveTasks.load(std::memory_order_relaxed) ||
      (word >> 32) > s.peakStacks.load(std::memory_order_relaxed))
    raisePeaks(word);
}
}  // namespace detail

// Adds `delta` to the word of live tasks and stacks (see above): +1 a fork, +kStackUnit
// a first start, minus both at the end. `self`: the calling thread (null outside the
// runtime's threads).
RT_SWITCH_PATH void noteLive(OsThread* self, std::int64_t delta) {
  Sched& s = *gSched;
  if (s.workerCount == 1 && self != nullptr && self->worker != nullptr) {
    const std::int64_t owned = s.ownedLive.load(std::memory_order_relaxed) + delta;
    s.ownedLive.store(owned, std::memory_order_relaxed);
    if (delta > 0)
      detail::raisePeaksIfAbove(s, owned + s.liveTasks.load(std::memory_order_relaxed));
    return;
  }
  const std::int64_t now = s.liveTasks.fetch_add(delta, std::memory_order_relaxed) + delta;
  if (delta > 0) detail::raisePeaksIfAbove(s, now + s.ownedLive.load(std::memory_order_relaxed));
}

// What a task that ends takes back: itself, and its stack if it ever ran.
inline std::int64_t liveEnding(bool hadStack) {
  return -1 - (hadStack ? detail::kStackUnit : 0);
}

}  // namespace rt
