// Task: one user-level thread of control, and the only door to the context switch.
//
// Owns: the task record (identifier, action, stack, saved context, state, mask, pending
// failure, wait information) and the raw switches: between a task and the scheduler
// context of the OS thread that runs it, and from one task straight into another. Only
// Task.cpp switches contexts (platform/ContextSwitch.h); the sanitizer fiber annotations
// live there too.
//
// States and owners (every transition goes through setState, which checks `from`):
//   Ready     in exactly one worker's ready queue; that queue owns the task.
//   Running   executing on an OS thread that serves its worker; that thread owns the stack.
//   Waiting   suspended in one slot's waiter queue (waitingOn); the slot owns the wake-up.
//   Blocking  inside a blocking OS call on its own stack, with no worker.
//   Finished  its action returned or failed; the stack goes back to the pool.
// The record is allocated apart from the stack, and the stack is taken from the pool only
// when the task first runs: a task that waits in a ready queue holds no stack, and one
// that runs to its end without waiting hands its stack, warm, to the next task to start.
//
// Locking: `state`, `next` and `worker` change only under the owning worker's queue lock
// or while the task is Running on the thread that changes them. The pending failure is
// guarded by failureLock_; hasPendingFailure is its lock-free summary. waitingOn is
// written by the task itself (under the slot's lock when it starts waiting) and read by
// others only while liveHome is set, i.e. while the task waits in its worker's registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

#include "runtime/sched/Scheduler.h"
#include "runtime/sched/SlotCore.h"
#include "runtime/base/SpinLock.h"
#include "runtime/sched/StackPool.h"

namespace rt {

struct Worker;
struct OsThread;

enum class TaskState : std::uint8_t { Ready, Running, Waiting, Blocking, Finished };

// Why a task gave up its worker; the scheduler context acts on it after the switch.
enum class SwitchReason : std::uint8_t {
  Yield,      // back of the ready queue
  Wait,       // entered a slot's queue; release the slot lock once switched out
  Finish,     // the action ended; recycle the stack
  Blocking,   // (unused by the switch itself; the worker is released in place)
  Abandon,    // the run ended (interrupt, heap exhausted): never resume this task
  Park,       // the task waits for its worker after a blocking call (queued already)
};

struct Task {
  TaskId id = 0;
  TaskAction action;
  Stack stack;
  void* context = nullptr;             // saved context while not running
  OsThread* runningOn = nullptr;       // the thread running it (valid while Running/Blocking)
  Task* next = nullptr;                // ready-queue links
  Task* prev = nullptr;
  Worker* worker = nullptr;            // the worker whose queue it joins when ready
  TaskState state = TaskState::Ready;
  bool isMain = false;
  bool masked = false;
  bool wentDeep = false;               // reached the stack check's slow path near its limit

  // Failures sent from outside.
  std::atomic<bool> hasPendingFailure{false};
  SpinLock failureLock;
  std::exception_ptr pendingFailure;   // guarded by failureLock

  // Slot wait.
  std::atomic<detail::SlotCore*> waitingOn{nullptr};
  detail::SlotWaiter* waiter = nullptr;
  bool waitFailed = false;             // woken by a failure instead of a value

  // Registry of waiting tasks (for the idle check), per worker (Scheduler.cpp): liveHome
  // is set while the task waits; the links, while it is listed on `listedOn` (which it
  // stays on between waits). Both are changed under that worker's lock.
  Task* liveNext = nullptr;
  Task* livePrev = nullptr;
  Worker* listedOn = nullptr;
  std::atomic<Worker*> liveHome{nullptr};

  void* sanitizerFiber = nullptr;      // TSan fiber handle

  // Takes the pending failure (or null) under its lock.
  std::exception_ptr takePendingFailure();
};

namespace taskdetail {

// Creates a task record, ready to start `action` once it has a stack. Null when the
// system refuses the memory.
Task* createTask(TaskAction action, bool isMain);
// Gives a task that has not run yet its stack (no-op afterwards): the stack already set
// in its record, or one from the pool. False when the system refuses the address space.
bool prepareStack(Task* task);

// Runs `body(arg)` on the stack [base, base + bytes) and returns when it returns. Not
// annotated for the sanitizers: used only in builds without them.
void runOnStack(char* base, std::size_t bytes, void (*body)(void*), void* arg);
// Frees a finished task's record and stack.
void destroyTask(Task* task);

// Who switched back to a thread's scheduler context, and why.
struct SwitchBack {
  Task* from;
  SwitchReason reason;
};

// Switches from the calling OS thread's scheduler context into `task` and returns when a
// task switches back: `task` itself, or another task that it switched into directly.
SwitchBack runTask(OsThread* thread, Task* task);
// From inside the running task: back to the scheduler context of the thread now running
// it, with `reason`. Returns when the task is resumed (possibly on another thread).
void switchOut(Task* task, SwitchReason reason);
// From inside the running task: straight into `next` (taken off its worker's queue by the
// caller) on the same thread, without passing through the scheduler context; `next`
// finishes the switch for `reason` before it goes on. Returns when `task` is resumed.
void switchTo(Task* task, Task* next, SwitchReason reason);

// Prepares the calling OS thread to act as a scheduler context (sanitizer bookkeeping).
void initThreadContext(OsThread* thread);

}  // namespace taskdetail
}  // namespace rt
