// Switch: how a running task gives up its thread, and what the side that receives control
// does for it.
//
// Owns: the decision, when a task waits, gives way or ends, whether it switches straight
// into the next task of its worker or back to its thread's scheduler context (Serve.h),
// the start of a task taken from the front of a queue, and the one receiving side that
// finishes every switch (completeSwitch).
//
// A task gives up its thread with a reason (OsThread.h): Yield, Wait, Finish, Park or
// Abandon. For Wait, Yield and Finish it switches straight into the next task of its
// worker when the thread may run that task: the next task is taken off the queue and
// started first, and, once running, finishes the switch for the task that left (releases
// its slot lock, puts it back in the queue, or destroys it), after that task's context is
// saved. Otherwise (nothing ready, the main task next, the main thread, the end of the run,
// an idle check due) it switches to its thread's scheduler context, which serves the
// worker and finishes the switch the same way. Either way the side that receives control
// learns from the thread's record who left and why (TaskContext.h).
//
// A task that waits keeps its slot's lock across its switch: the receiving side releases
// it once the task's context is saved, so no wake-up can resume the task before it has
// switched out. Before that, the waiting task joins its worker's registry of waiting
// tasks: under the worker lock that the direct switch takes anyway, or on the receiving
// side of a switch to the scheduler context, where a failure sent to it meanwhile ends the
// wait at once (FailureDelivery.h).
//
// Invariants: a task is taken off a queue only by a thread serving that queue's worker;
// the task started is the queue's front; the receiving side runs before the thread makes
// any other switch.
// Locking: the worker's lock while a task is taken and started (released by startRunning);
// a waiting task's slot lock, held from its enqueueing until its context is saved
// (LockOrder.h: slot < worker).
#pragma once

#include "runtime/base/HeapAccounting.h"
#include "runtime/sched/Counters.h"
#include "runtime/sched/OsThread.h"
#include "runtime/sched/SchedState.h"
#include "runtime/sched/Shake.h"
#include "runtime/sched/SwitchPath.h"
#include "runtime/sched/SwitchPoint.h"
#include "runtime/sched/TaskContext.h"
#include "runtime/sched/WorkSharing.h"
#include "runtime/sched/Worker.h"

namespace rt {

// Takes `t`, the front of `w`'s queue, off the queue and makes it the running task of `w`,
// with a fresh time slice. Called with w's lock held; releases it.
RT_SWITCH_PATH void startRunning(Worker* w, Task* t) RELEASE(w->lock) {
  Sched& s = *gSched;
  w->lock.assertHeld();
  RT_ASSERT(w->owner == currentThread(), "a task is started by the thread serving its worker");
  RT_ASSERT(w->queue.front() == t, "the task started is the front of its worker's queue");
  RT_ASSERT(t->isMain == currentThread()->isMain,
            "the main task runs only on the main thread, and the main thread runs no other task");
  w->queue.popFront();
  w->queue.prefetchAhead();
  setState(t, TaskState::Ready, TaskState::Running);
  w->running.store(t, std::memory_order_relaxed);
  w->runningId.store(t->id, std::memory_order_relaxed);
  traceSliceBegin(w, t);
  const bool othersReady = !w->queue.empty();
  bool share = s.sharing && othersReady && s.idleWorkers.load(std::memory_order_relaxed) > 0;
  // A fresh slice; but the task stops at its first switch point when a failure sent to it
  // while it was not running is pending, or, with a slice of 0, when others are ready.
  // Set under the lock: a task made ready after it sets the flag itself, and must not find
  // its request wiped by this start.
  w->ticks.store(0, std::memory_order_relaxed);
  w->attention.store((t->hasPendingFailure.load(std::memory_order_acquire) ||
                      (s.sliceZero && othersReady))
                         ? kGiveWay
                         : 0,
                     std::memory_order_relaxed);
  w->lock.unlock();
  if (t->context == nullptr) {  // (first run: the task takes its stack)
    if (!prepareTaskContext(t)) outOfMemory();
    noteLive(currentThread(), detail::kStackUnit);
  }
  if (share) shareWork(w);
  s.timer.resume();
  bumpCounter(w->taskStarts);
  if (shake::active()) shake::noteStart(t->id);
  setSwitchCheck(w, t);
}

// From a running task about to give up its thread for `reason` (Wait, Yield or Finish):
// the next task of the thread's worker, taken off the queue and started, when this thread
// may run it; then the task switches straight into it. Null when the scheduler context
// must decide: nothing ready (or only the main task, which needs a hand-over), a serve
// request (the idle check, a task dump), the end of the run, or the main thread. With `reason`
// Yield and nothing else ready, sets `keepRunning`: the task goes on with a fresh time slice.
RT_SWITCH_PATH Task* takeNextDirect(OsThread* self, SwitchReason reason, bool& keepRunning) {
  Sched& s = *gSched;
  keepRunning = false;
  Worker* w = self->worker;
  if (self->isMain || w == nullptr || s.runState.load(std::memory_order_acquire) != 0 ||
      s.terminating.load(std::memory_order_relaxed) ||
      s.serveRequests.load(std::memory_order_relaxed) != 0)
    return nullptr;
  w->lock.lock(self);
  RT_ASSERT(w->owner == self, "a thread takes tasks only from the worker it serves");
  Task* next = w->queue.front();
  Task* leaving = self->current;
  if (next == nullptr || next->isMain ||
      (reason == SwitchReason::Wait &&
       leaving->hasPendingFailure.load(std::memory_order_acquire))) {
    if (next == nullptr && reason == SwitchReason::Yield) {
      // Nothing else is ready: a fresh slice (the flag cleared under the lock, so that a
      // task made ready after this sets it again).
      keepRunning = true;
      w->ticks.store(0, std::memory_order_relaxed);
      w->attention.store(0, std::memory_order_relaxed);
    }
    w->lock.unlock();  // (a waiting task joins the registry after its switch: completeSwitch)
    return nullptr;
  }
  if (reason == SwitchReason::Wait) w->registry.markWaiting(w, leaving);
  startRunning(w, next);  // releases the lock
  return next;
}

// Gives up the calling task's thread for `reason`: straight into the next ready task when
// there is one this thread may run, else through the scheduler context. Returns when the
// task is resumed (never for Finish).
RT_SWITCH_PATH void leaveTaskInline(Task* t, SwitchReason reason) {
  OsThread* self = t->runningOn;
  bool keepRunning = false;
  if (Task* next = takeNextDirect(self, reason, keepRunning)) {
    switchTo(t, next, reason);
  } else if (!keepRunning) {
    switchOut(t, reason);
  }
}

void leaveTask(Task* t, SwitchReason reason);

// The receiving side of every switch: what is left to do for `from`, which switched away
// for `reason`, once its context is saved. `direct`: it switched straight into the task
// now running on `self` (which then joined the registry already, for a Wait); otherwise
// it switched to `self`'s scheduler context (Serve.cpp), which puts a task that gave way
// back in the queue itself, with its next pass.
void completeSwitch(OsThread* self, Task* from, SwitchReason reason, bool direct);

// Suspends the calling task, which has just entered a slot's queue under `slotLock`. The
// lock is released once the task's context is saved, so a waker cannot resume the task
// before it has switched out. Returns when the task is resumed.
void suspendInSlot(Task* task, SpinLock* slotLock) RELEASE(*slotLock);

// The end of every task's first frame, once its body has returned (sanitizer builds).
[[noreturn]] void finishTask(Task* task);

// The same, for a task whose first frame makes the switch itself (TaskContext.cpp): the
// task to switch straight into, taken off its worker's queue and started; null for the
// scheduler context.
Task* nextAfterFinish(Task* task);

}  // namespace rt
