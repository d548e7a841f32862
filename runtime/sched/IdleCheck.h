// IdleCheck: the timer's ticks, the end of time slices, and the search for stuck tasks.
//
// Owns: what the timer does at each tick and the check it asks for. Each tick adds one to
// the running task's tick count on each worker and sets the worker's attention flag when
// it reaches the ticks per slice, so the task gives way at its next switch point. When no
// task has started or run for the idle interval, the runtime is idle: the tick asks for
// the check, wakes one sleeping worker to make it, and pauses the timer until a task runs
// again (an idle process does not keep ticking).
//
// The check takes every worker lock and looks for quiescence: no ready task, no running
// task, no blocking call in progress. Only then is every waiting task stuck, since nothing
// can ever put into or take from a slot again; each is sent the stuck-task failure. This is
// conservative: while any task is ready, running or inside a blocking call it may hold a
// reference to any slot, so no waiter is declared stuck; a group of tasks deadlocked among
// themselves is found only once every other task has finished or waits. The failures are
// sent after the locks are released, each only if its task is still in the wait found
// stuck (FailureDelivery.h). An idle runtime also gives back the stacks it kept for reuse
// while it was busy. In trace builds the stuck tasks are first listed on standard error as
// the task dump lists them; other builds write nothing but each task's failure.
//
// The timer starts when there is something to time: the first fork or the first wait. A
// run that forks nothing and never waits starts no thread at all.
// Invariants: idleTicks is the timer thread's own; the check runs on a serving thread
// whose queue is empty, with no lock held.
// Locking: the check takes every worker lock in index order (LockOrder.h), and none else.
#pragma once

#include "runtime/sched/SchedState.h"

namespace rt {

// Starts the timer on the first call (with a tick set).
void startTimerOnce();
inline void ensureTimer() {
  Sched& s = *gSched;
  if (!s.timerStarted.load(std::memory_order_relaxed) && s.tickMs > 0) startTimerOnce();
}

// Looks for stuck tasks and sends each the stuck-task failure (see above).
void idleCheck();

}  // namespace rt
