// Serve: the scheduling loop of a thread that serves a worker.
//
// Owns: what a serving thread does between tasks, on its scheduler context: it takes the
// front task of its worker and runs it until a task switches back, finishes that switch
// (Switch.h), and goes on. A task that gave way goes to the back of the queue in the same
// locked pass as the next pop. With an empty queue the thread makes the idle check when
// one is due, and otherwise waits for work: it spins briefly (several workers and
// processors only), then sleeps until whoever makes the queue non-empty wakes it. The main
// thread does not sit on an idle worker when there are others: it lends it to a worker
// thread, which can take dealt tasks, and gets it back when the main task is at its front
// again. A task dump asked for is answered here, between tasks (TaskDump.h). When the
// front task is one this thread may not run (the main task on a worker
// thread, another task on the main thread), the worker is handed to a thread that may.
//
// Invariants: the thread serves at most one worker, and only the one in its record; it
// runs a task only from the front of that worker's queue.
// Locking: the worker's lock while the queue is looked at and the front task started;
// nothing is held while a task runs.
#pragma once

#include "runtime/sched/OsThread.h"

namespace rt {

// Serves workers until the thread should stop: for the main thread, when the main task
// has finished or the run ended; for worker threads, when the scheduler is shut down
// (tests) or, during shut-down, never (they park for good).
void serve(OsThread* self);

// The body of a worker thread (`thread`: its OsThread): it waits to be handed a worker,
// then serves. ThreadPool starts threads with it (Sched::workerThreadMain, set at start).
void workerThreadMain(void* thread);

}  // namespace rt
