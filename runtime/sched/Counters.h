// Counters: what the scheduler counts, and the statistics it reports at exit.
//
// Owns: the count of live tasks and its peak, and the gathering of every worker's counters
// into one SchedulerStats. The per-worker counters themselves live in the workers
// (Worker.h), written by their serving threads alone.
//
// The count of live tasks is kept without contention:
//  - with one worker, the thread serving it (one at a time; the hand-over orders them)
//    counts in ownedLive with plain loads and stores; a thread without the worker (a fork
//    from outside any task) counts in liveTasks with an atomic add;
//  - with several workers, each thread adds its changes to liveTasks in batches, so that
//    forks and ends on different workers do not contend for one counter; the count and
//    its peak then lag by less than kLiveBatch per thread.
// Invariants: liveTasks + ownedLive + every thread's pending batch is the number of live
// tasks; peakLiveTasks is at most the largest value that sum has had.
// Locking: atomics; the pending batch is the calling thread's own.
#pragma once

#include <cstdint>

#include "runtime/sched/OsThread.h"
#include "runtime/sched/SchedState.h"
#include "runtime/sched/SwitchPath.h"

namespace rt {

struct SchedulerStats {
  std::uint64_t tasksForked = 0;
  std::uint64_t contextSwitches = 0;
  std::uint64_t slotWaits = 0;
  std::uint64_t peakLiveTasks = 0;
  std::uint64_t blockingCalls = 0;
  std::uint32_t workers = 0;
  std::uint64_t workerBusyNs[64] = {};    // per worker, up to 64 (whole timer ticks)
  std::uint64_t workerTasksRun[64] = {};  // per worker: times a task was started on it
};

// The statistics of the running (or last) scheduler.
SchedulerStats schedulerStats();

namespace detail {
inline constexpr std::int64_t kLiveBatch = 64;
extern thread_local constinit std::int64_t tLivePending;
void raisePeakLive(std::int64_t now);
}  // namespace detail

// A task begins (+1) or ends (-1) its life; `self`: the calling thread (null outside the
// runtime's threads).
RT_SWITCH_PATH void noteLive(OsThread* self, std::int64_t delta) {
  Sched& s = *gSched;
  if (s.workerCount == 1) {
    if (self != nullptr && self->worker != nullptr) {
      std::int64_t owned = s.ownedLive.load(std::memory_order_relaxed) + delta;
      s.ownedLive.store(owned, std::memory_order_relaxed);
      if (delta < 0) return;
      std::int64_t now = owned + s.liveTasks.load(std::memory_order_relaxed);
      if (now > s.peakLiveTasks.load(std::memory_order_relaxed)) detail::raisePeakLive(now);
      return;
    }
    detail::raisePeakLive(s.liveTasks.fetch_add(delta, std::memory_order_relaxed) + delta +
                          s.ownedLive.load(std::memory_order_relaxed));
    return;
  }
  std::int64_t& pending = detail::tLivePending;
  pending += delta;
  if (pending < detail::kLiveBatch && pending > -detail::kLiveBatch) return;
  std::int64_t now = s.liveTasks.fetch_add(pending, std::memory_order_relaxed) + pending;
  pending = 0;
  detail::raisePeakLive(now);
}

// Forgets the calling thread's pending batch (a scheduler before this one, in tests, may
// have left some).
void resetLiveCount();

}  // namespace rt
