// Switch: how a running task gives up its thread.
//
// Owns: a task's leaving its thread when it waits on a slot, gives way or ends: straight
// into the next task of its worker, or back to its thread's scheduler context (Serve.h).
// The choice and the start of the next task are NextTask's; the switch itself,
// TaskContext's; what the receiving side does, SwitchCompletion's (a direct switch) or
// Serve's (a switch to the scheduler context).
//
// A task gives up its thread with a reason (OsThread.h): Yield, Wait, Finish, QueueForWorker or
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
// Invariants: the receiving side runs before the thread makes any other switch.
// Locking: a waiting task's slot lock, held from its enqueueing until its context is saved
// (LockOrder.h: slot < worker).
#pragma once

#include "runtime/base/SpinLock.h"
#include "runtime/sched/SlotLock.h"
#include "runtime/sched/NextTask.h"
#include "runtime/sched/OsThread.h"
#include "runtime/sched/SwitchPath.h"
#include "runtime/sched/TaskContext.h"

namespace rt {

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

// Suspends the calling task, which has just entered a slot's queue under `slotLock`. The
// lock is released once the task's context is saved, so a waker cannot resume the task
// before it has switched out. Returns when the task is resumed.
void suspendInSlot(Task* task, SlotLock* slotLock) RELEASE(*slotLock);

}  // namespace rt
