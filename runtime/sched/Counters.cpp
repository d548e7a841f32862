#include "runtime/sched/Counters.h"

namespace rt {

namespace detail {

constinit thread_local std::int64_t tLivePending = 0;

void raisePeakLive(std::int64_t now) {
  Sched& s = *gSched;
  std::int64_t peak = s.peakLiveTasks.load(std::memory_order_relaxed);
  while (now > peak &&
         !s.peakLiveTasks.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

}  // namespace detail

void resetLiveCount() { detail::tLivePending = 0; }

SchedulerStats schedulerStats() {
  SchedulerStats st;
  Sched* s = gSched;
  if (!s) return st;
  st.workers = static_cast<std::uint32_t>(s->workerCount);
  for (int i = 0; i < s->workerCount; ++i) {
    Worker& w = s->workers[i];
    st.tasksForked += w.forks.load(std::memory_order_relaxed);
    st.contextSwitches += w.taskStarts.load(std::memory_order_relaxed);
    st.slotWaits += w.slotWaits.load(std::memory_order_relaxed);
    if (i < 64) {
      st.workerBusyNs[i] = w.busyNs.load(std::memory_order_relaxed);
      st.workerTasksRun[i] = w.taskStarts.load(std::memory_order_relaxed);
    }
  }
  st.peakLiveTasks = static_cast<std::uint64_t>(s->peakLiveTasks.load(std::memory_order_relaxed));
  st.blockingCalls = s->blockingCalls.load(std::memory_order_relaxed);
  return st;
}

}  // namespace rt
