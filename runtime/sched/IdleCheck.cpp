#include "runtime/sched/IdleCheck.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "runtime/base/Failure.h"
#include "runtime/platform/OutputFile.h"
#include "runtime/sched/FailureDelivery.h"
#include "runtime/sched/Shake.h"
#include "runtime/sched/SlotCore.h"
#include "runtime/sched/stacks/StackPool.h"
#include "runtime/sched/TaskDump.h"
#include "runtime/sched/Trace.h"

namespace rt {

namespace {

// Called by the timer every tick. False when the runtime has been idle for the idle
// interval: the timer then pauses until a task runs again.
bool onTick() {
  Sched& s = *gSched;
  advanceTaskClock();
  if (s.runState.load(std::memory_order_relaxed) != 0) return true;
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

// Takes every worker lock in index order, which the analysis cannot follow in a loop.
void idleCheck() NO_THREAD_SAFETY_ANALYSIS {
  Sched& s = *gSched;
  OsThread* self = currentThread();
  struct Stuck {
    Task* task;
    TaskWait wait;
  };
  std::vector<Stuck> stuck;
  for (int i = 0; i < s.workerCount; ++i) s.workers[i].lock.lockRarely(self);
  bool quiescent = s.blockingInProgress.load(std::memory_order_relaxed) == 0;
  for (int i = 0; quiescent && i < s.workerCount; ++i) {
    Worker& w = s.workers[i];
    if (!w.queue.empty() || w.running.load(std::memory_order_relaxed) != nullptr)
      quiescent = false;
  }
  if (quiescent) {
    // Each with a reference to its record and its slot, and the number of the wait found
    // stuck: the deliveries below run without the locks, and an earlier one may wake a
    // later task (its handler puts into the slot that one waits on) or let it end.
    for (int i = 0; i < s.workerCount; ++i)
      s.workers[i].registry.forEachWaiting([&](Task* t) {
        if (t->state != TaskState::Waiting) return;
        detail::SlotCore* slot = t->waitingOn.load(std::memory_order_relaxed);
        retainTask(t);
        slot->retain();
        stuck.push_back({t, {slot, t->waitSeq}});
      });
  }
  for (int i = s.workerCount - 1; i >= 0; --i) s.workers[i].lock.unlock();
  // An idle runtime gives back the stacks it kept for reuse while it was busy.
  StackPool::trimIdle();
  // Only a task still in the wait found stuck gets the failure.
  // Trace builds write the stuck tasks as the task dump lists them, before they fail.
  if (trace::kTraceBuild && !stuck.empty()) {
    std::vector<const Task*> tasks;
    for (const Stuck& st : stuck) tasks.push_back(st.task);
    platform::writeFully(2, stuckTasksText(tasks));
  }
  for (const Stuck& st : stuck) {
    [[maybe_unused]] const TaskId id = st.task->id;
    [[maybe_unused]] const auto slot = reinterpret_cast<std::uintptr_t>(st.wait.slot);
    if (failWaitIfStill(st.task, st.wait, std::make_exception_ptr(BlockedIndefinitelyOnSlot()))) {
      s.stuckTasks.fetch_add(1, std::memory_order_relaxed);
      RT_TRACE(trace::Kind::Stuck, traceTrack(self), id, slot);
    }
    releaseTask(st.task);
  }
}

}  // namespace rt
