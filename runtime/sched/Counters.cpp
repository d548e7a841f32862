/*
 * Gathers the scheduler's counters into one SchedulerStats. raisePeaks lifts the shared task and
 * stack peaks from a combined live word, and countNow adds every worker's pending delta to a
 * shared held count. schedulerStats sums the totals over all workers but fills per-worker figures
 * only for the first kMeasuredWorkers. Each peak is the largest of the shared peak, every worker's
 * own peak and the current count, since none of them alone sees every rise. All reads are relaxed,
 * so the figures are exact only when the workers are still.
 */
#include "runtime/sched/Counters.h"

#include <algorithm>

#include "runtime/platform/Clock.h"

namespace rt {

namespace detail {

// Splits the word into its task half and its stack half and raises each shared peak on its own.
void raisePeaks(std::int64_t word) {
  Sched& s = *gSched;
  raisePeakTo(s.peakLiveTasks, liveHalf(word));
  raisePeakTo(s.peakStacks, stackHalf(word));
}

}  // namespace detail

namespace {
// `pending` is a member pointer, so one loop serves both the live word and the stack bytes: a
// shared 10 with pending 3 and -1 on two workers gives 12.
std::int64_t countNow(const std::atomic<std::int64_t>& shared,
                      std::atomic<std::int64_t> Worker::*pending) {
  const Sched& s = *gSched;
  std::int64_t now = shared.load(std::memory_order_relaxed);
  for (int i = 0; i < s.workerCount; ++i)
    now += (s.workers[i].*pending).load(std::memory_order_relaxed);
  return now;
}
}  // namespace

std::int64_t liveCountNow() {
  return countNow(gSched->liveTasks, &Worker::pendingLive);
}

std::int64_t stackBytesNow() {
  return countNow(gSched->stackBytes, &Worker::pendingStackBytes);
}

SchedulerStats schedulerStats() {
  SchedulerStats st;
  Sched* s = gSched;
  // With no scheduler, every field keeps its zero default.
  if (!s) return st;
  const std::int64_t now = platform::monotonicNs();
  st.workers = static_cast<std::uint32_t>(s->workerCount);
  for (int i = 0; i < s->workerCount; ++i) {
    Worker& w = s->workers[i];
    st.tasksForked += w.forks.load(std::memory_order_relaxed);
    st.contextSwitches += w.taskStarts.load(std::memory_order_relaxed);
    st.slotWaits += w.slotWaits.load(std::memory_order_relaxed);
    // The totals above include this worker; only the per-worker rows stop at kMeasuredWorkers, the
    // size of st.worker.
    if (i >= kMeasuredWorkers) continue;
    WorkerStats& ws = st.worker[i];
    ws.busyNs = w.busyNs.load(std::memory_order_relaxed);
    // A stretch still running (the main task's worker, at exit) counts up to now.
    const std::int64_t since = w.busySince.load(std::memory_order_relaxed);
    // A busySince of 0 means no stretch is open; an open one started 5,000 ns ago adds 5,000 to
    // busyNs, and now > since keeps a clock step from adding a negative span.
    if (since != 0 && now > since) ws.busyNs += static_cast<std::uint64_t>(now - since);
    ws.tasksRun = w.taskStarts.load(std::memory_order_relaxed);
    ws.slicesEnded = w.slicesEnded.load(std::memory_order_relaxed);
    ws.gaveWay = w.gaveWay.load(std::memory_order_relaxed);
    ws.dealt = w.dealt.load(std::memory_order_relaxed);
    ws.received = w.received.load(std::memory_order_relaxed);
    ws.blockingNs = w.blockingNs.load(std::memory_order_relaxed);
    ws.longestQueue = w.longestQueueHint();
  }
  // The count now, with what the workers still hold pending, can be above a peak that saw
  // only part of it.
  // The peaks: the shared ones (changes made outside the workers) and each worker's own.
  const std::int64_t live = liveCountNow();
  std::int64_t peakTasks = std::max(s->peakLiveTasks.load(std::memory_order_relaxed),
                                    detail::liveHalf(live));
  std::int64_t peakStacks = std::max(s->peakStacks.load(std::memory_order_relaxed),
                                     detail::stackHalf(live));
  std::int64_t peakStackBytes =
      std::max(s->peakStackBytes.load(std::memory_order_relaxed), stackBytesNow());
  // Each worker's own peaks recorded its rises without touching the shared words, so the largest
  // of them is taken as well.
  for (int i = 0; i < s->workerCount; ++i) {
    const Worker& w = s->workers[i];
    peakTasks = std::max(peakTasks, w.peakTasks.load(std::memory_order_relaxed));
    peakStacks = std::max(peakStacks, w.peakStacks.load(std::memory_order_relaxed));
    peakStackBytes = std::max(peakStackBytes, w.peakStackBytes.load(std::memory_order_relaxed));
  }
  st.peakLiveTasks = static_cast<std::uint64_t>(peakTasks);
  st.peakStacks = static_cast<std::uint64_t>(peakStacks);
  st.peakStackBytes = static_cast<std::uint64_t>(peakStackBytes);
  st.stuckTasks = s->stuckTasks.load(std::memory_order_relaxed);
  st.blockingCalls = s->blockingCalls.load(std::memory_order_relaxed);
  return st;
}

}  // namespace rt
