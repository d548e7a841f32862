// Counters: what the scheduler counts, and the statistics it reports at exit.
//
// Owns: the counts of live tasks, of task stacks in use and of the stack bytes they hold
// (the stack pool reports its changes), their peaks, and the gathering of every worker's
// counters into one SchedulerStats when the report is made. The per-worker counters
// themselves live in the workers (Worker.h), written by their serving threads (a few by
// the thread that deals or blocks, with atomic adds), and are summed here.
//
// Live tasks and stacks in use are counted together, on one 64-bit word per count (a
// LiveWord): live tasks in the low half, stacks in the high half, so that one add changes
// both and one peak check sees both. A fork adds kOneTask, a task's first start
// kOneStack, its end takes both back (taskEnds). Stack bytes are a count of their own, raised when a stack or
// segment is taken and lowered when it goes back. A peak cannot be summed from per-worker
// peaks, and ordering every change on one shared word cost several workers dearly (skynet
// 10k on 8 workers 5.3 ms against 3.6 ms without any count, interleaved), so each is a held
// count (base/HeldCount.h): a shared word (Sched::liveTasks, stackBytes) and a pending
// count per worker (Worker::pendingLive, pendingStackBytes), written by the thread serving
// the worker with plain loads and stores (one thread serves a worker at a time, and the
// hand-over orders them). A worker settles when it stops running tasks (idle, handed on,
// released for a blocking call: settlePendingCounts). So the peaks are exact with one
// worker, exact for a peak that lasts until the workers go idle, and otherwise short of
// the true peak by less than kPendingLimit per other worker; never above it. A worker's
// rises raise its own peaks (Worker::peakLive, peakStackBytes; the report takes the
// largest), so a growing count writes no shared line, and reads the shared word only when
// the worker's view of it (Worker::liveSeen, stackBytesSeen) says a rise may be a new peak. The shared word alone can be below
// zero (a stack passed on late, an end that borrowed), so a half is read as signed.
// Invariants: those of a held count; no peak exceeds the largest value its count has had.
// Locking: atomics; a worker's pending counts are written by its serving thread only.
#pragma once

#include <cstdint>

#include "runtime/base/HeapAccounting.h"
#include "runtime/base/HeldCount.h"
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
  std::uint64_t peakStackBytes = 0;  // the most stack memory they held at once
  std::uint64_t stuckTasks = 0;      // tasks found stuck by the idle check
  std::uint32_t workers = 0;
  WorkerStats worker[kMeasuredWorkers];
};

// The statistics of the running (or last) scheduler, exact when every task is at a switch
// point or stopped (at exit).
SchedulerStats schedulerStats();

namespace detail {
inline constexpr std::int64_t kStackUnit = std::int64_t{1} << 32;
}  // namespace detail

// A change of the live count: `tasks` live tasks and `stacks` task stacks in use, as one
// word (the halves above).
constexpr std::int64_t liveWord(std::int64_t tasks, std::int64_t stacks) {
  return tasks + stacks * detail::kStackUnit;
}
inline constexpr std::int64_t kOneTask = liveWord(1, 0);   // a task forked
inline constexpr std::int64_t kOneStack = liveWord(0, 1);  // a task's first start

namespace detail {
// The halves of a live word. A sum of words can have a negative half (see above), so
// the low half is read as signed and the high half is what remains.
constexpr std::int64_t liveHalf(std::int64_t word) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(word));
}
constexpr std::int64_t stackHalf(std::int64_t word) {
  return (word - liveHalf(word)) / kStackUnit;
}
// A change that raised the count to `word` (live tasks and stacks): raises the peaks.
void raisePeaks(std::int64_t word);

// The rules of the two counts (HeldCount.h).
struct LiveCountRules {
  // Either half at 32: the shared word's locked adds are about one in 32 rises while a
  // tree grows (skynet 10k on 8 workers: docs/runtime.md, "Counting live tasks").
  static constexpr std::int64_t kPendingLimit = 32;
  static constexpr std::int64_t kRefill = liveWord(kPendingLimit / 2, kPendingLimit / 2);
  static bool full(std::int64_t held) {
    return liveHalf(held) >= kPendingLimit || stackHalf(held) >= kPendingLimit;
  }
  static bool covers(std::int64_t held, std::int64_t fall) {
    return liveHalf(held) >= -liveHalf(fall) && stackHalf(held) >= -stackHalf(fall);
  }
};
// 64 KB: a few dozen first segments between locked adds.
using StackBytesRules = HeldCountRules<64 * 1024>;

// A change without an owner has no view to compare: its rise always reads the word.
RT_SWITCH_PATH bool alwaysAbove(std::int64_t /*estimate*/) { return true; }
RT_SWITCH_PATH void raiseLivePeaksIfAbove(std::int64_t now) {
  const Sched& s = *gSched;
  if (liveHalf(now) > s.peakLiveTasks.load(std::memory_order_relaxed) ||
      stackHalf(now) > s.peakStacks.load(std::memory_order_relaxed))
    raisePeaks(now);
}
RT_SWITCH_PATH void raiseStackBytesPeakIfAbove(std::int64_t now) {
  raisePeakTo(gSched->peakStackBytes, now);
}
// The same for a worker's own peaks, written by its serving thread alone: with the shared
// peaks, a tree growing on several workers made nearly every rise a compare-and-swap on
// one line (measured with the borrowing of HeldCount.h: docs/runtime.md).
RT_SWITCH_PATH bool aboveWorkerLivePeaks(const Worker* w, std::int64_t estimate) {
  return liveHalf(estimate) > w->peakTasks.load(std::memory_order_relaxed) ||
         stackHalf(estimate) > w->peakStacks.load(std::memory_order_relaxed);
}
RT_SWITCH_PATH void raiseWorkerLivePeaks(Worker* w, std::int64_t now) {
  raiseOwnPeakTo(w->peakTasks, liveHalf(now));
  raiseOwnPeakTo(w->peakStacks, stackHalf(now));
}

// The calling thread's worker, whose pending counts it writes (null: none).
RT_SWITCH_PATH Worker* countingWorker(OsThread* self) {
  return self != nullptr ? self->worker : nullptr;
}
}  // namespace detail

// Adds `delta`, a live word, to the count of live tasks and stacks (see above): kOneTask a
// fork, kOneStack a first start, taskEnds() at the end. `self`: the calling thread (null outside the
// runtime's threads).
RT_SWITCH_PATH void noteLive(OsThread* self, std::int64_t delta) {
  Worker* w = detail::countingWorker(self);
  if (w == nullptr) {
    addToHeldCount<detail::LiveCountRules>(nullptr, nullptr, gSched->liveTasks, delta,
                                           detail::alwaysAbove, detail::raiseLivePeaksIfAbove);
    return;
  }
  addToHeldCount<detail::LiveCountRules>(
      &w->pendingLive, &w->liveSeen, gSched->liveTasks, delta,
      [w](std::int64_t estimate) { return detail::aboveWorkerLivePeaks(w, estimate); },
      [w](std::int64_t now) { detail::raiseWorkerLivePeaks(w, now); });
}

// Adds `delta` to the bytes of stack memory held by tasks (StackPool: a stack or segment
// taken, + its size; given back, - its size).
RT_SWITCH_PATH void noteStackBytes(OsThread* self, std::int64_t delta) {
  Worker* w = detail::countingWorker(self);
  if (w == nullptr) {
    addToHeldCount<detail::StackBytesRules>(nullptr, nullptr, gSched->stackBytes, delta,
                                            detail::alwaysAbove,
                                            detail::raiseStackBytesPeakIfAbove);
    return;
  }
  addToHeldCount<detail::StackBytesRules>(
      &w->pendingStackBytes, &w->stackBytesSeen, gSched->stackBytes, delta,
      [w](std::int64_t estimate) {
        return estimate > w->peakStackBytes.load(std::memory_order_relaxed);
      },
      [w](std::int64_t now) { raiseOwnPeakTo(w->peakStackBytes, now); });
}

// `w` stops running tasks (idle, handed on, released for a blocking call): its pending
// counts, and what the calling thread holds of the heap's bytes in use, go to the shared
// words, so that a peak that lasts while the workers are idle is counted exactly. Called
// by w's serving thread.
inline void settlePendingCounts(Worker* w) {
  settleHeldCount(w->pendingLive, w->liveSeen, gSched->liveTasks,
                  [w](std::int64_t now) { detail::raiseWorkerLivePeaks(w, now); });
  settleHeldCount(w->pendingStackBytes, w->stackBytesSeen, gSched->stackBytes,
                  [w](std::int64_t now) { raiseOwnPeakTo(w->peakStackBytes, now); });
  settleHeapCount();
}

// The counts now (each shared word plus every worker's pending count): exact when every
// worker is still (at exit), a moment's estimate otherwise (the dump, tests).
std::int64_t liveCountNow();
std::int64_t stackBytesNow();

// What a task that ends takes back: itself, and its stack if it ever ran.
constexpr std::int64_t taskEnds(bool hadStack) { return -liveWord(1, hadStack ? 1 : 0); }

}  // namespace rt
