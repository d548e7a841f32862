// TimerTick: what the timer does at each tick: it ends time slices and notices an idle
// runtime.
//
// Owns: the tick. Each tick advances the task clock, adds one to the running task's tick
// count on each worker and sets the worker's attention flag when it reaches the ticks per
// slice, so the task gives way at its next switch point. When no task has started or run
// for the idle interval, the runtime is idle: the tick asks for the idle check
// (kIdleCheckRequest, IdleCheck.h), wakes one sleeping worker to make it, and pauses the
// timer until a task runs again (an idle process does not keep ticking).
//
// The timer starts when there is something to time: the first fork or the first wait. A
// run that forks nothing and never waits starts no thread at all.
// Invariants: idleTicks is the timer thread's own.
// Locking: a tick that finds the runtime idle takes each worker lock in turn, to find a
// sleeping owner; nothing else.
#pragma once

#include "runtime/sched/SchedState.h"

namespace rt {

// Starts the timer on the first call (with a tick set).
void startTimerOnce();
inline void ensureTimer() {
  Sched& s = *gSched;
  if (!s.timerStarted.load(std::memory_order_relaxed) && s.tickMs > 0) startTimerOnce();
}

}  // namespace rt
