// What the slots need from the scheduler, and nothing else uses.
#pragma once

#include "runtime/base/SpinLock.h"
#include "runtime/sched/Task.h"

namespace rt::sched {

// The running task of the calling thread, read afresh (safe after a switch).
Task* currentTaskNow();

// Suspends the calling task, which has just entered a slot's queue under `slotLock`.
// The lock is released by the scheduler once the task's context is saved, so a waker
// cannot resume the task before it has switched out. Returns when the task is resumed.
void suspendInSlot(Task* task, SpinLock* slotLock) RELEASE(*slotLock);

// Makes a task that waited on a slot ready again (back of its worker's queue).
void makeReady(Task* task);

// Counts a wait (statistics) and starts the idle check's clock if it was paused.
void noteSlotWait();

}  // namespace rt::sched
