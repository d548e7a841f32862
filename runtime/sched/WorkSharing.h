// WorkSharing: with several workers, idle workers receive ready tasks from busy ones.
//
// Owns: the dealing of tasks and the record of which workers are idle. A worker that starts
// a task while others wait in its queue deals tasks from the back of its queue to idle
// workers, one each, and keeps its front task; a dealt task stays with its new worker.
// The idle workers are found through a bit mask (one bit per worker), so dealing reads no
// busy worker's record. Idle workers that are awake (spinning) are served first; a
// sleeping one costs a kernel wake-up, so it is dealt a task only when at least two wait
// besides the front one (otherwise a task that forks in a loop would be handed from
// sleeper to sleeper, each hand-over waiting for a wake-up).
//
// A worker that runs one long task starts no other for a long time, so it would not deal
// what waits behind it. A worker that finds nothing to run therefore asks one busy worker
// with a non-empty queue for work (kShareWork in its attention flag); the running task
// sees the flag at its next switch point, deals, and goes on with its time slice.
//
// Invariants: a worker's idle bit is set exactly while Worker::idle is (between its owner
// finding nothing to run and finding work again); the main task is never dealt.
// Locking: dealing takes the dealing worker's lock, then (released) the receiver's: one
// worker lock at a time. The idle marks are atomics written by each worker's owner.
#pragma once

#include "runtime/sched/Worker.h"

namespace rt {

// Deals ready tasks of `w` to idle workers, one each, keeping w's front task. Called by
// w's serving thread.
void shareWork(Worker* w);

// Called by the owner of `idle`, which found nothing to run: asks one busy worker with
// tasks waiting in its queue to deal them out at its running task's next switch point.
void askForWork(Worker* idle);

// The owner of `w` found nothing to run (idle), or found work again (busy).
void markIdle(Worker* w);
void markBusy(Worker* w);

}  // namespace rt
