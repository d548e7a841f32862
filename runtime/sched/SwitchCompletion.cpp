#include "runtime/sched/SwitchCompletion.h"

#include "runtime/sched/Counters.h"
#include "runtime/sched/SchedPolicy.h"
#include "runtime/sched/SchedState.h"
#include "runtime/sched/Task.h"
#include "runtime/sched/Trace.h"
#include "runtime/sched/Worker.h"

namespace rt {

SlotLock* takeWaitersSlotLock(OsThread* self) {
  SlotLock* slotLock = self->pendingUnlock;
  self->pendingUnlock = nullptr;
  if (Worker* w = self->worker) bumpCounter(w->slotWaits);
  return slotLock;
}

void completeFinish(OsThread* self, Task* t) {
  Sched& s = *gSched;
  const bool wasMain = t->isMain;
  setState(t, TaskState::Running, TaskState::Finished);
  RT_TRACE(trace::Kind::End, traceTrack(self), t->id);
  noteLive(self, taskEnds(/*hadStack=*/true));  // (a task that ran has one)
  if (Worker* w = t->listedOn) {
    w->lock.lock(self);
    w->registry.unlist(t);
    w->lock.unlock();
  }
  if (wasMain) {  // before its record may go: no new reference from now on
    s.mainTaskLock.lock();
    s.mainTask = nullptr;
    s.mainTaskLock.unlock();
  }
  retireTask(t);
  if (wasMain) s.mainFinished.store(true, std::memory_order_release);
}

// The slot's lock crossed the switch (taken by the task that left, released here): the
// analysis cannot follow it.
void completeDirectSwitch(OsThread* self, Task* from, SwitchReason reason)
    NO_THREAD_SAFETY_ANALYSIS {
  switch (reason) {
    case SwitchReason::Yield: {
      Worker* w = self->worker;
      w->lock.lock(self);
      RT_ASSERT(w->owner == self, "a task gives way on the worker its thread serves");
      drainInbox(w);  // (what was made ready before it goes first)
      setState(from, TaskState::Running, TaskState::Ready);
      joinQueue(w, from);
      bumpCounter(w->gaveWay);
      RT_TRACE(trace::Kind::GaveWay, trace::workerTrack(w->index), from->id);
      w->lock.unlock();
      return;
    }
    case SwitchReason::Wait:
      completeDirectWait(self);
      return;
    case SwitchReason::Finish:
      completeFinish(self, from);
      return;
    case SwitchReason::QueueForWorker:
    case SwitchReason::Abandon:
      break;
  }
  RT_ASSERT(false, "only a task that gives way, waits or ends switches straight into the next");
}

}  // namespace rt
