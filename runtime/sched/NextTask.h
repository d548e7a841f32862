// NextTask: which task a serving thread runs next, and the start of it.
//
// Owns: the start of a task taken from the front of its worker's queue (startRunning: a
// fresh time slice, its worker's running task, the dealing of the others when workers are
// idle) and, for a task about to give up its thread, the choice between switching
// straight into the next task of its worker and going back to the thread's scheduler
// context (takeNextDirect). Carrying the switch out is TaskContext's; why a task leaves,
// Switch's.
//
// Invariants: a task is taken off a queue only by a thread serving that queue's worker;
// the task started is the queue's front.
// Locking: the worker's lock while a task is taken and started (released by startRunning).
#pragma once

#include "runtime/base/HeapAccounting.h"
#include "runtime/sched/Counters.h"
#include "runtime/sched/OsThread.h"
#include "runtime/sched/SchedPolicy.h"
#include "runtime/sched/SchedState.h"
#include "runtime/sched/Shake.h"
#include "runtime/sched/SwitchCheck.h"
#include "runtime/sched/SwitchPath.h"
#include "runtime/sched/Worker.h"

namespace rt {

// Takes `t`, the front of `w`'s queue, off the queue and makes it the running task of `w`,
// with a fresh time slice. Called with w's lock held; releases it.
RT_SWITCH_PATH void startRunning(Worker* w, Task* t) RELEASE(w->lock) {
  Sched& s = *gSched;
  w->lock.assertHeld();
  RT_ASSERT(w->owner == currentThread(), "a task is started by the thread serving its worker");
  RT_ASSERT(t->isMain == currentThread()->isMain,
            "the main task runs only on the main thread, and the main thread runs no other task");
  takeNext(w, t);
  setState(t, TaskState::Ready, TaskState::Running);
  w->running.store(t, std::memory_order_relaxed);
  w->runningId.store(t->id, std::memory_order_relaxed);
  traceSliceBegin(w, t);
  const bool othersReady = !w->queue.empty();
  const bool share = shouldShareWork(s, othersReady);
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
  // (A task that has not run yet takes its stack when it is switched into: TaskContext.h.)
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
  if (self->isMain || w == nullptr || !stillRunning(s, std::memory_order_acquire) ||
      s.terminating.load(std::memory_order_relaxed) ||
      s.serveRequests.load(std::memory_order_relaxed) != 0)
    return nullptr;
  w->lock.lock(self);
  RT_ASSERT(w->owner == self, "a thread takes tasks only from the worker it serves");
  Task* next = pickNext(w);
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
    w->lock.unlock();  // (a waiting task joins the registry after its switch: Serve.cpp)
    return nullptr;
  }
  if (reason == SwitchReason::Wait) w->registry.markWaiting(w, leaving);
  startRunning(w, next);  // releases the lock
  return next;
}

}  // namespace rt
