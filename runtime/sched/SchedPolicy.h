// SchedPolicy: the scheduling policy: where a ready task goes, which task a worker runs
// next, and how ready tasks are shared between workers. Every add to a ready queue and
// every pick of a worker's next task goes through here, so the rules read in one place:
//  - a task made ready (new, woken from a slot, back from a blocking call, dealt to another
//    worker) or one that gave way joins the back of its worker's queue (joinQueue);
//  - a worker runs the task at the front of its queue (pickNext, takeNext);
//  - with several workers and sharing on, a worker with two or more ready tasks keeps the
//    front one and deals the others, oldest first, to idle workers, a share each; a dealt
//    task stays with its new worker (shareWork, below).
// A different policy (the sharing of a later design) replaces this unit: its callers need
// only these functions.
//
// Owns: besides the rules above, the step every task takes to become ready (awakened):
// it joins the queue, and the worker is made sure of a thread to serve it (a free worker
// gets one, a sleeping owner is woken). With a time slice of 0 (-C0) the worker's running
// task is asked to give way, and that can be the waker itself; otherwise making a task
// ready never makes the waker give way. With several workers, a thread that does not serve
// the worker makes a waiting task ready, or deals tasks to it, through the worker's inbox
// (Worker.h): pushed without the worker's lock, and joining the back of the queue, in the
// order pushed, when the next holder of the lock looks at the queue. The tasks are ready
// from their push: the owner (and the idle check, and a task dump) drains the inbox before
// it looks at or adds to the queue, so they run in the order they were made ready, as if
// queued at the push.
//
// With one worker, a new task is numbered here, under the lock that every fork then takes:
// identifiers follow creation order without a shared increment. (With several, the fork
// numbers it: Scheduler.cpp.)
//
// Invariants: a task leaves its worker's registry of waiting tasks when it joins the queue
// (it is made ready on its own worker, where it waited: a waiting task's worker does not
// change); a task is in at most one inbox, and only while in no queue; a worker whose owner
// sleeps, or that has none, is woken or found a thread by whoever pushes to its inbox (the
// owner publishes `sleeper`, and a releasing thread `unowned`, before a last look at it).
// Locking: takes the worker's lock (a push to the inbox takes it only when the worker has
// no thread); never called with a slot's lock held by the waker for a task of that slot
// (LockOrder.h).
#pragma once

#include "runtime/sched/SchedState.h"
#include "runtime/sched/SwitchPath.h"
#include "runtime/sched/Task.h"
#include "runtime/sched/ThreadPool.h"
#include "runtime/sched/Worker.h"

namespace rt {

// A ready task `t` joins the back of `w`'s queue (made ready, or it gave way).
RT_SWITCH_PATH void joinQueue(Worker* w, Task* t) REQUIRES(w->lock) { w->queue.pushBack(t); }

// Moves the tasks pushed to w's inbox to the back of its queue, in the order they were
// pushed (the woken ones leave the registry of waiting tasks there). Whoever holds the lock
// calls it before it looks at the queue; the owner, also before it queues a task itself,
// so that tasks join the queue in the order they were made ready.
void drainInboxSlow(Worker* w) REQUIRES(w->lock);
RT_SWITCH_PATH void drainInbox(Worker* w) REQUIRES(w->lock) {
  if (w->inbox.load(std::memory_order_relaxed) != nullptr) [[unlikely]] drainInboxSlow(w);
}

// The task `w` runs next: the front of its queue (null: none).
RT_SWITCH_PATH Task* pickNext(Worker* w) REQUIRES(w->lock) {
  drainInbox(w);
  return w->queue.front();
}

// `t`, which pickNext gave, leaves the queue to run.
RT_SWITCH_PATH void takeNext(Worker* w, [[maybe_unused]] Task* t) REQUIRES(w->lock) {
  RT_ASSERT(w->queue.front() == t, "the task started is the front of its worker's queue");
  w->queue.popFront();
  w->queue.prefetchAhead();
}

// Whether a worker that starts a task, with others ready behind it, deals them (several
// workers, sharing on, some idle).
RT_SWITCH_PATH bool shouldShareWork(const Sched& s, bool othersReady) {
  return s.sharing && othersReady && s.idleWorkers.load(std::memory_order_relaxed) > 0;
}

// The rarer end of making a task ready on `w`, whose queue it has just joined: the worker
// has no thread (one is found), its thread sleeps (it is woken), or with a slice of 0 the
// running task is asked to give way. Called with w's lock held; releases it.
void serveAfterEnqueue(Worker* w) RELEASE(w->lock);

// Pushes the tasks `oldest` .. `newest` (linked newest first through readyLinks.next, the
// oldest's link free) to w's inbox, and makes sure a thread serves `w`: a sleeping owner is
// woken, a worker without one is found one (under its lock). Called by a thread that does
// not serve `w`.
void pushToInbox(Worker* w, Task* newest, Task* oldest);

// Whether a task made ready on `w` by `self` goes through w's inbox: a waiting task woken by
// a thread that does not serve `w`, with several workers. The worker lock is biased to its
// serving thread, and another thread's taking of it costs a process-wide barrier or, once
// the bias has gone, makes every acquisition of the owner's a locked exchange: tasks woken
// from other workers all the time (the result of a dealt task) ended the bias of every
// worker at once, and then the owner's own acquisitions (three a fork) were 10-12% of the
// samples of skynet 10k on 4 workers; with the inbox they are gone, and its draining (the
// pushed records fetched from the pushers' caches) takes 4.5%. Pinned to 4 processors, four
// sittings of interleaved rounds (medians of 5): 1.99 -> 1.82, 1.97 -> 1.98, 1.85 -> 1.78
// and 1.60 -> 1.54 ms; the one-worker rows within 1%. Other changes from outside (a fork
// from outside the runtime, a task back from a blocking call) and a time slice of 0 (where
// the running task is asked to give way under the lock) take the lock.
RT_SWITCH_PATH bool goesToInbox(const OsThread* self, const Worker* w, TaskState from) {
  // (A task woken by its own worker's thread, the only kind with one worker, is told
  // apart first, without reading the scheduler's settings.)
  if (from != TaskState::Waiting || (self != nullptr && self->worker == w)) return false;
  const Sched& s = *gSched;
  return s.workerCount > 1 && !s.sliceZero;
}

// The policy's "awakened": makes `t`, in state `from`, ready at the back of `w`'s queue,
// and makes sure a thread serves `w`. Returns the task's identifier. Inlined where tasks
// are made ready all the time (a wake-up from a slot, a fork); enqueue() is the same for
// the other callers.
RT_SWITCH_PATH TaskId enqueueInline(Worker* w, Task* t, TaskState from) {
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
  if (goesToInbox(self, w, from)) {
    // (It leaves the registry, and becomes ready, when the inbox is drained.)
    const TaskId id = t->id;
    pushToInbox(w, t, t);
    return id;
  }
  w->lock.lock(self);
  drainInbox(w);
  w->registry.unmarkWaiting(w, t);
  // (Only a new task can be unnumbered: every other has been queued before.)
  if (from == TaskState::New && t->id == 0) {
    t->id = gSched->nextTaskId.load(std::memory_order_relaxed);
    t->idFloor = t->id;
    gSched->nextTaskId.store(t->id + 1, std::memory_order_relaxed);
  }
  RT_ASSERT(t->id != 0, "a task is numbered when it is first queued");
  const TaskId id = t->id;
  setState(t, from, TaskState::Ready);
  joinQueue(w, t);
  // The usual case, a worker whose thread is awake, ends here; the others out of line.
  // Measured (callgrind, one-worker ping-pong): without the rarer ends inline, the wake-up
  // saves fewer registers, 935 -> 924 instructions a round trip.
  if (w->owner == nullptr || w->ownerSleeping || gSched->sliceZero) [[unlikely]] {
    serveAfterEnqueue(w);
  } else {
    w->lock.unlock();
  }
  return id;
}

TaskId enqueue(Worker* w, Task* t, TaskState from);

// A task that waited on a slot is ready again, on its own worker.
void makeReady(Task* t);

// Work sharing: with several workers, idle workers receive ready tasks from busy ones.
//
// The dealing of tasks and the record of which workers are idle. A worker that starts
// a task while others wait in its queue deals the oldest of them to idle workers, and
// keeps the one it starts; a dealt task stays with its new worker. Each idle worker is
// dealt a share at once (the waiting tasks over the idle workers plus one, 1 to 32), which
// joins the back of its queue in order, in one push to its inbox and one wake-up. The idle
// workers are found through a bit mask (one bit per worker), so dealing reads no busy
// worker's record. Idle workers that are awake (spinning) are served first; a sleeping
// one costs a kernel wake-up, so it is dealt a task only when at least two wait besides
// the front one (otherwise a task that forks in a loop would be handed from sleeper to
// sleeper, each hand-over waiting for a wake-up). An idle worker with a task queued
// already, or in its inbox (dealt to it, not yet started), is dealt no other.
//
// Why the oldest, and one queued at most: a task that forks in a loop queues its children
// in fork order, so the oldest waiting task is the earliest forked, in a tree the largest
// piece of work left; and a task dealt joins the back of its new queue, where the next
// dealing there does not reach it at once. Dealing from the back, to any idle worker,
// handed the newest (smallest) tasks on, and a sleeping worker gathered one a start of
// the dealer until it woke, then dealt them on in turn: skynet 10k on 4 workers (pinned,
// 3 runs) dealt 0.5-0.8 times per task, 50-60% of the deals of a task dealt before and
// 17-23% back to the worker it came from; with both changes, 0.02-0.08 times per task,
// 2-4% dealt again, under 1% coming back, and the busiest worker still ran 31-39% of the
// starts (25% is an even share).
//
// A worker that runs one long task starts no other for a long time, so it would not deal
// what waits behind it. A worker that finds nothing to run therefore asks one busy worker
// with a non-empty queue for work (kShareWork in its attention flag); the running task
// sees the flag at its next switch point, deals, and goes on with its time slice.
//
// Invariants: a worker's idle bit is set exactly while Worker::idle is (between its owner
// finding nothing to run and finding work again); the main task is never dealt.
// Locking: dealing takes the dealing worker's lock, then pushes to the receiver's inbox
// (with a time slice of 0, takes its lock instead, the dealer's released first: one worker
// lock at a time). The idle marks are atomics written by each worker's owner.

// Deals ready tasks of `w` to idle workers, a share each, keeping w's front task. Called
// by w's serving thread.
void shareWork(Worker* w);

// Called by the owner of `idle`, which found nothing to run: asks one busy worker with
// tasks waiting in its queue to deal them out at its running task's next switch point.
void askForWork(Worker* idle);

// The owner of `w` found nothing to run (idle), or found work again (busy).
void markIdle(Worker* w);
void markBusy(Worker* w);

}  // namespace rt
