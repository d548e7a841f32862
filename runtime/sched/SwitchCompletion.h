// SwitchCompletion: what is left to do for a task that switched straight into the next
// task of its worker, done by that next task once it runs.
//
// Owns: the receiving side of a direct switch (TaskContext.h calls it in the task that
// was switched into), for the three reasons a task leaves that way: Yield (the task goes
// to the back of its worker's queue), Wait (the slot lock it kept across the switch is
// released: its context is saved, so wakers may resume it) and Finish (the task's end:
// its counts, its registry entry, its stack and record). A switch to the thread's
// scheduler context is finished there instead (Serve.cpp), with the same steps.
//
// Invariants: it runs before the thread makes any other switch, after the leaving task's
// context is saved.
// Locking: the worker's lock to queue a task that gave way or to unlist an ending one;
// releases a waiting task's slot lock (LockOrder.h: slot < worker).
#pragma once

#include "runtime/base/SpinLock.h"
#include "runtime/sched/SlotLock.h"
#include "runtime/sched/OsThread.h"
#include "runtime/sched/Worker.h"

namespace rt {

struct Task;

// Finishes the switch of `from`, which left for `reason` (Yield, Wait or Finish) straight
// into the task now running on `self`.
void completeDirectSwitch(OsThread* self, Task* from, SwitchReason reason);

// The end of a task that finished (either kind of switch): its counts, registry entry,
// stack and record; for the main task, the end of the run's main task.
void completeFinish(OsThread* self, Task* t);

// The slot lock a task that switched out to wait kept across the switch (which the caller
// releases), with the wait counted.
SlotLock* takeWaitersSlotLock(OsThread* self);

// completeDirectSwitch for a task that left to wait, the usual case, inlined into the
// receiving side of the switch: the task joined its worker's registry before it switched
// (takeNextDirect), so only its slot lock is left to release, now that its context is
// saved and wakers may resume it.
inline void completeDirectWait(OsThread* self) NO_THREAD_SAFETY_ANALYSIS {
  SlotLock* slotLock = self->pendingUnlock;
  self->pendingUnlock = nullptr;
  bumpCounter(self->worker->slotWaits);  // (a direct switch is made on a worker)
  slotLock->unlock();
}

}  // namespace rt
