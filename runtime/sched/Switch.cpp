#include "runtime/sched/Switch.h"

#include "runtime/sched/Counters.h"
#include "runtime/sched/Enqueue.h"
#include "runtime/sched/FailureDelivery.h"
#include "runtime/sched/IdleCheck.h"
#include "runtime/sched/SlotCore.h"

namespace rt {

namespace {

// After a task switched out to wait: the lock of its slot, which it kept across the switch
// (and which the caller releases), with the wait counted.
RT_SWITCH_PATH SpinLock* takeWaitersSlotLock(OsThread* self) {
  SpinLock* slotLock = self->pendingUnlock;
  self->pendingUnlock = nullptr;
  if (Worker* w = self->worker) bumpCounter(w->slotWaits);
  return slotLock;
}

// The registry of waiting tasks is joined and the slot lock released here, on the
// receiving side, for a task whose lock crossed the switch: the analysis cannot follow it.
void completeWait(OsThread* self, Task* from, bool direct) NO_THREAD_SAFETY_ANALYSIS {
  SpinLock* slotLock = takeWaitersSlotLock(self);
  if (!direct && !registerOrEndWait(from)) {
    // A failure came before the task joined the registry: the wait ends at once.
    slotLock->unlock();
    from->waitFailed = true;
    enqueue(from->worker, from, TaskState::Waiting);
    return;
  }
  slotLock->unlock();  // the task's context is saved: wakers may now resume it
}

void completeFinish(OsThread* self, Task* t) {
  Sched& s = *gSched;
  const bool wasMain = t->isMain;
  setState(t, TaskState::Running, TaskState::Finished);
  RT_TRACE(trace::Kind::End, traceTrack(self), t->id);
  noteLive(self, -1 - detail::kStackUnit);  // (a task that ran has a stack)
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

}  // namespace

void leaveTask(Task* t, SwitchReason reason) { leaveTaskInline(t, reason); }

void completeSwitch(OsThread* self, Task* from, SwitchReason reason, bool direct) {
  switch (reason) {
    case SwitchReason::Yield: {
      RT_ASSERT(direct, "the scheduler context queues a task that gave way itself");
      Worker* w = self->worker;
      w->lock.lock(self);
      RT_ASSERT(w->owner == self, "a task gives way on the worker its thread serves");
      setState(from, TaskState::Running, TaskState::Ready);
      w->queue.pushBack(from);
      bumpCounter(w->gaveWay);
      RT_TRACE(trace::Kind::GaveWay, trace::workerTrack(w->index), from->id);
      w->lock.unlock();
      return;
    }
    case SwitchReason::Wait:
      completeWait(self, from, direct);
      return;
    case SwitchReason::Finish:
      completeFinish(self, from);
      return;
    case SwitchReason::Park:
      // Queued for its worker after a blocking call; this thread has no worker now.
      enqueue(from->worker, from, TaskState::Blocking);
      gSched->blockingInProgress.fetch_sub(1, std::memory_order_relaxed);
      return;
    case SwitchReason::Abandon:
      return;
  }
}

// The slot's lock crosses the switch (released by the receiving side): the analysis
// cannot follow it.
void suspendInSlot(Task* task, SpinLock* slotLock) NO_THREAD_SAFETY_ANALYSIS {
  OsThread* self = task->runningOn;
  ensureTimer();
  RT_TRACE(trace::Kind::Wait, traceTrack(self), task->id,
           reinterpret_cast<std::uintptr_t>(task->waitingOn.load(std::memory_order_relaxed)));
  setState(task, TaskState::Running, TaskState::Waiting);
  self->pendingUnlock = slotLock;
  leaveTaskInline(task, SwitchReason::Wait);
  if (mustAbandon(task)) abandonTask(task);
}

void finishTask(Task* task) {
  leaveTask(task, SwitchReason::Finish);
  __builtin_unreachable();
}

Task* nextAfterFinish(Task* task) {
  bool keepRunning = false;
  return takeNextDirect(task->runningOn, SwitchReason::Finish, keepRunning);
}

}  // namespace rt
