// IdleCheck: the search for stuck tasks, once the runtime is idle.
//
// Owns: the check that the timer asks for when no task has started or run for the idle
// interval (TimerTick.h), made by a serving thread whose worker found nothing to run. The
// check takes every worker lock and looks for quiescence: no ready task, no running
// task, no blocking call in progress. Only then is every waiting task stuck, since nothing
// can ever put into or take from a slot again; each is sent the stuck-task failure. This is
// conservative: while any task is ready, running or inside a blocking call it may hold a
// reference to any slot, so no waiter is declared stuck; a group of tasks deadlocked among
// themselves is found only once every other task has finished or waits. The failures are
// sent after the locks are released, each only if its task is still in the wait found
// stuck (FailureDelivery.h). An idle runtime also gives back the stacks it kept for reuse
// while it was busy. In trace builds the stuck tasks are first listed on standard error as
// the task dump lists them; other builds write nothing but each task's failure.
// Invariants: the check runs on a serving thread whose queue is empty, with no lock held.
// Locking: the check takes every worker lock in index order (LockOrder.h), and none else.
#pragma once


namespace rt {

// Looks for stuck tasks and sends each the stuck-task failure (see above).
void idleCheck();

}  // namespace rt
