// Enqueue: making a task ready.
//
// Owns: the step every task takes to become ready, whether new, woken from a slot, back
// from a blocking call, or dealt to another worker: it joins the back of its worker's
// ready queue, and the worker is made sure of a thread to serve it (a free worker gets
// one, a sleeping owner is woken; with a time slice of 0 the running task is asked to give
// way). Making a task ready never makes the waker give way.
//
// With one worker, a new task is numbered here, under the lock that every fork then takes:
// identifiers follow creation order without a shared increment. (With several, the fork
// numbers it: Scheduler.cpp.)
//
// Invariants: a task leaves its worker's registry of waiting tasks when it is made ready
// (it is made ready on its own worker, where it waited: a waiting task's worker does not
// change).
// Locking: takes the worker's lock; never called with a slot's lock held by the waker for
// a task of that slot (LockOrder.h).
#pragma once

#include "runtime/sched/SchedState.h"
#include "runtime/sched/SwitchPath.h"
#include "runtime/sched/Task.h"
#include "runtime/sched/ThreadPool.h"
#include "runtime/sched/Worker.h"

namespace rt {

// Makes `t`, in state `from`, ready at the back of `w`'s queue, and makes sure a thread
// serves `w`. Returns the task's identifier. Inlined where tasks are made ready all the
// time (a wake-up from a slot, a fork); enqueue() is the same for the other callers.
RT_SWITCH_PATH TaskId enqueueInline(Worker* w, Task* t, TaskState from) {
  OsThread* wakeThread = nullptr;
  OsThread* handTo = nullptr;
  bool isNew = false;
  t->worker = w;
  OsThread* self = currentThread();
#if QSORTT_TRACE
  if (from == TaskState::Waiting && RT_TRACE_ON()) {  // a wake-up: its flow starts here
    t->traceWoken = true;
    const Task* waker = self != nullptr ? self->current : nullptr;
    trace::emit(trace::Kind::Wake, traceTrack(self), t->id, waker != nullptr ? waker->id : 0,
                trace::wakeFlow(t->id, t->waitSeq));
  }
#endif
  w->lock.lock(self);
  w->registry.unmarkWaiting(w, t);
  if (t->id == 0) {
    t->id = gSched->nextTaskId.load(std::memory_order_relaxed);
    gSched->nextTaskId.store(t->id + 1, std::memory_order_relaxed);
  }
  const TaskId id = t->id;
  setState(t, from, TaskState::Ready);
  w->queue.pushBack(t);
  if (w->owner == nullptr) {
    handTo = chooseServer(w->queue.front(), isNew);
    w->owner = handTo;
  } else if (w->ownerSleeping) {
    w->ownerSleeping = false;
    wakeThread = w->owner;
  } else if (gSched->sliceZero) {
    w->attention.store(kGiveWay, std::memory_order_relaxed);
  }
  w->lock.unlock();
  if (handTo) {
    deliverWorker(handTo, w, isNew);
  } else if (wakeThread) {
    wakeThread->wake.unpark();
  }
  return id;
}

TaskId enqueue(Worker* w, Task* t, TaskState from);

// A task that waited on a slot is ready again, on its own worker.
void makeReady(Task* t);

}  // namespace rt
