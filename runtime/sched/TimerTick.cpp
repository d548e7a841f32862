#include "runtime/sched/TimerTick.h"

#include <algorithm>
#include <mutex>

#include "runtime/sched/Shake.h"
#include "runtime/sched/Trace.h"

namespace rt {

namespace {

// Called by the timer every tick. False when the runtime has been idle for the idle
// interval: the timer then pauses until a task runs again.
bool onTick() {
  Sched& s = *gSched;
  advanceTaskClock();
  if (!stillRunning(s, std::memory_order_relaxed)) return true;
  bool anyRunning = false;
  std::uint64_t starts = 0;
  for (int i = 0; i < s.workerCount; ++i) {
    Worker& w = s.workers[i];
    starts += w.taskStarts.load(std::memory_order_relaxed);
    if (w.running.load(std::memory_order_relaxed) != nullptr) {
      anyRunning = true;
      const std::uint32_t ticks = w.ticks.fetch_add(1, std::memory_order_relaxed) + 1;
      const auto slice = static_cast<std::uint32_t>(std::max<std::int64_t>(s.ticksPerSlice, 1));
      // (A shaken run draws its slices at the switch points instead: Shake.h.)
      if (ticks >= slice && !shake::active()) {
        w.attention.store(kGiveWay, std::memory_order_relaxed);
        if (ticks == slice) {  // (later ticks: the same slice)
          bumpCounter(w.slicesEnded);
#if QSORTT_TRACE
          RT_TRACE(trace::Kind::SliceEnded, trace::kTimerTrack,
                   w.traceTask.load(std::memory_order_relaxed), static_cast<std::uint64_t>(i));
#endif
        }
      }
    }
  }
  if (anyRunning || starts != s.lastStarts.load(std::memory_order_relaxed)) {
    s.lastStarts.store(starts, std::memory_order_relaxed);
    s.idleTicks = 0;
    return true;
  }
  if (s.ticksForIdle == 0) return true;
  if (++s.idleTicks < s.ticksForIdle) return true;
  // Idle: the next worker that finds its queue empty looks for stuck tasks. The timer
  // pauses after this tick; it is marked so before the check can run, since the check may
  // wake a task at once, and that task's start must find the timer to resume (otherwise a
  // task that catches the stuck-task failure and waits again is never checked again).
  s.idleTicks = 0;
  s.timer.pausing();
  s.serveRequests.fetch_or(kIdleCheckRequest, std::memory_order_release);
  OsThread* self = currentThread();
  for (int i = 0; i < s.workerCount; ++i) {
    Worker& w = s.workers[i];
    w.lock.lockRarely(self);
    OsThread* owner = w.ownerSleeping ? w.owner : nullptr;
    if (owner) w.ownerSleeping = false;
    w.lock.unlock();
    if (owner) {
      owner->wake.unpark();
      break;
    }
  }
  return false;
}

}  // namespace

void startTimerOnce() {
  Sched& s = *gSched;
  std::call_once(s.timerOnce, [&s] {
    advanceTaskClock();  // (it stood still since the scheduler started)
    s.timer.start(s.tickMs, onTick);
    s.timerStarted.store(true, std::memory_order_release);
  });
}

}  // namespace rt
