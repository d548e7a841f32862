// TaskContext: the switch of an OS thread between a task and its scheduler context, or
// straight from one task into another, and the first frame of every task.
//
// Owns: the raw switches (platform/ContextSwitch.h, used nowhere else), the saved context
// of every task and thread, and the sanitizer fiber annotations of every switch (under
// ASan and TSan, each switch tells the sanitizers which stack is left and which entered).
// With segmented stacks, a fresh context starts with its stack's first guard, and a task
// that switches out for any reason but its end gives back the segments below the one it
// stands on (StackPool::releaseBelow).
// What a switch means (who goes where, and why) is Switch.h's; this unit only carries it
// out and, on the receiving side, hands the finishing of the sender's switch to Switch.
//
// Invariants: a context is resumed at most once for each time it was saved; a task's
// context is saved before any other thread can resume it (a waiting task keeps its slot's
// lock until its thread has saved its context, Switch.h).
// Locking: none of its own; a switch is made by the thread that runs the task.
#pragma once

#include <cstddef>

#include "runtime/sched/OsThread.h"
#include "runtime/sched/Task.h"

namespace rt {

// Who switched back to a thread's scheduler context, and why.
struct SwitchBack {
  Task* from;
  SwitchReason reason;
};

// Gives a task that has not run yet its stack (the one already set in its record, or one
// from the pool) and its first context. False when the system refuses the memory. No-op
// for a task that has run.
bool prepareTaskContext(Task* task);

// From the calling thread's scheduler context into `task`; returns when a task switches
// back: `task` itself, or another task that it switched into directly.
SwitchBack runTask(OsThread* thread, Task* task);

// From inside the running task: back to the scheduler context of the thread now running
// it, with `reason`. Returns when the task is resumed (possibly on another thread).
void switchOut(Task* task, SwitchReason reason);

// From inside the running task: straight into `next` (taken off its worker's queue and
// started by the caller) on the same thread, without passing through the scheduler
// context; `next` finishes the switch for `reason` before it goes on. Returns when `task`
// is resumed.
void switchTo(Task* task, Task* next, SwitchReason reason);

// From inside the running task, when the run has ended: leaves for good.
[[noreturn]] void abandonTask(Task* task);

// Runs `body(arg)` on the stack [base, base + bytes) and returns when it returns. Not
// annotated for the sanitizers: used only in builds without them.
void runOnStack(char* base, std::size_t bytes, void (*body)(void*), void* arg);

// Prepares the calling OS thread to act as a scheduler context and to run tasks
// (sanitizer bookkeeping; with segmented stacks, the thread's helper stacks). False when
// the system refuses the memory.
[[nodiscard]] bool initThreadContext(OsThread* thread);

}  // namespace rt
