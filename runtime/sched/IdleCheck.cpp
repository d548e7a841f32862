#include "runtime/sched/IdleCheck.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "runtime/base/Failure.h"
#include "runtime/platform/OutputFile.h"
#include "runtime/sched/FailureDelivery.h"
#include "runtime/sched/SchedPolicy.h"
#include "runtime/sched/SchedState.h"
#include "runtime/sched/SlotCore.h"
#include "runtime/sched/stacks/StackPool.h"
#include "runtime/sched/TaskDump.h"
#include "runtime/sched/Trace.h"

namespace rt {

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
    // (A task pushed to the inbox was made ready: not waiting, nor stuck.)
    drainInbox(&w);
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
