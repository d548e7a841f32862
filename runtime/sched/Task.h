// Task: the record of one user-level thread of control, and its states.
//
// Owns: the task record (identifier, action, stack, saved context, state, mask, pending
// failure, wait, list links) from its creation by a fork (or for the main task) to its
// destruction when it finishes. Freed records are kept by each thread for its next forks.
// The switch between tasks is TaskContext's; what a task runs is TaskBody's.
//
// States and owners. Every change goes through setState(), which checks the state left:
//   New       created, not yet queued; its creator owns it.
//   Ready     in the ready queue of its `worker`; that queue owns the task.
//   Running   executing on `runningOn`, a thread serving its worker, which owns the stack.
//   Waiting   suspended in the queue of the slot `waitingOn`; the slot owns the wake-up.
//   Blocking  inside a blocking call on its own stack, on `runningOn`, without a worker.
//   Finished  its action returned or failed; the record is about to be destroyed.
// The changes: New -> Ready (forked); Ready -> Running (started), -> Ready (dealt to
// another worker); Running -> Ready (gave way), -> Waiting (waits on a slot), -> Blocking
// (a blocking call), -> Finished; Waiting -> Ready (woken, or its wait ended by a
// failure); Blocking -> Running (its worker was free) or -> Ready (queued for it).
//
// The record is allocated apart from the stack, and the stack is taken from the pool only
// when the task first runs: a task that waits in a ready queue holds no stack, and one that
// runs to its end without waiting hands its stack, warm, to the next task to start. The
// stack goes back when the task finishes; the record, when the last reference to it is
// dropped (a thread sending the task a failure may still hold one then).
//
// Locking: `state`, `worker` and the ready-queue links change under the lock of the worker
// whose queue the task joins or leaves, or while the task is Running, by the thread running
// it. A task made ready through a worker's inbox (SchedPolicy.h) is in no queue between its
// push and the inbox's draining: the pusher writes its worker (and, for a dealt task, its
// state) and the link its push needs before the push, and the drainer, which holds the
// worker's lock, does the rest (a woken task stays Waiting, in its worker's registry, until
// then). The pending failures are guarded by failureLock; hasPendingFailure is their lock-free
// summary. waitingOn and waitSeq are written by the task itself (under the slot's lock
// when it starts waiting) and read by others only while liveHome is set, i.e. while the
// task waits in its worker's registry (WaitRegistry.h), whose links and marks that
// worker's lock guards.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>

#include "runtime/base/Assert.h"
#include "runtime/base/IntrusiveList.h"
#include "runtime/base/SpinLock.h"
#include "runtime/platform/SplitStack.h"
#include "runtime/sched/stacks/StackPool.h"
#include "runtime/sched/TaskAction.h"

namespace rt {

struct Worker;
struct OsThread;
namespace detail {
class SlotCore;
}

using TaskId = std::uint64_t;

enum class TaskState : std::uint8_t { New, Ready, Running, Waiting, Blocking, Finished };

// The clock of task states: milliseconds since the scheduler started, advanced by the timer
// at each tick (IdleCheck), when it starts and when it resumes, so a state change stamps its
// task with one relaxed load (no clock read on the switch path). The clock stands still
// while the timer does (before the first fork or wait, and paused while no task runs): a
// blocking call, the state a task is in then, stamps its edges with the time it reads
// anyway, and the dump reads the time when it is taken, so its "for how long" is exact to a
// tick. With the timer off (-V0) the stamps stand still and the dump says so.
extern std::atomic<std::uint32_t> gTaskClockMs;
// Starts the clock at 0 (scheduler start); sets it to the time now (the timer's ticks and
// its resumption).
void startTaskClock();
void advanceTaskClock();
// The monotonic clock's reading at the clock's 0 (gdb's `info tasks` reads it too, to read
// the clock on a live process).
extern std::atomic<std::int64_t> gTaskClockOriginNs;
// The task clock at a reading of the monotonic clock, and now: what the dump compares the
// stamps with (the clock itself may stand still: timer not started yet, or paused), and the
// stamp of a state entered where the clock is read anyway (a blocking call's edges).
std::uint32_t taskClockMsAt(std::int64_t monotonicNs);
std::uint32_t taskClockNowMs();

struct Task {
  TaskId id = 0;
  TaskId parent = 0;                   // the task that forked it (0: none; the dump shows it)
  // The largest identifier this task has seen (Scheduler.cpp: takeTaskId): its own, its
  // children's, and what its slot operations passed it (SlotCore.h). Written by the thread
  // running the task, or by the one that completes its slot wait while it is suspended.
  TaskId idFloor = 0;
  TaskAction action;
  Stack stack;
  void* context = nullptr;             // saved context while not running
  OsThread* runningOn = nullptr;       // the thread running it (valid while Running/Blocking)
  // The next three: under the lock of the worker whose queue the task joins or leaves, or
  // by the thread running the task while it runs (see Locking above: no GUARDED_BY can
  // name a lock that changes with the task).
  ListLinks<Task> readyLinks;          // its place in its worker's ready queue
  Worker* worker = nullptr;            // the worker whose queue it joins when ready
  TaskState state = TaskState::New;
  bool isMain = false;
  bool masked = false;
  bool wentDeep = false;               // reached the stack check's slow path near its limit

  // Failures sent from outside, raised in the order sent (FailureDelivery.h).
  std::atomic<bool> hasPendingFailure{false};
  SpinLock failureLock{LockRank::TaskFailure};
  // The failures pending, the last sent first (a record rarely has any: one pointer).
  struct PendingFailure {
    std::exception_ptr failure;
    PendingFailure* earlier;
  };
  PendingFailure* pendingFailures GUARDED_BY(failureLock) = nullptr;

  // Slot wait.
  std::atomic<detail::SlotCore*> waitingOn{nullptr};
  std::uint32_t waitSeq = 0;           // the number of its current (or last) wait
  bool waitFailed = false;             // its wait was ended by a failure, not a value
#if QSORTT_TRACE
  // Woken from its wait: its next slice ends the wake-up's flow arrow (Trace.h). A flag in
  // the padding, not the flow's id: the trace build's record is no larger (kTaskRecordBytes).
  bool traceWoken = false;
#endif

  // The registry of waiting tasks (WaitRegistry.h): liveHome is set while the task waits;
  // the links, while it is listed on `listedOn` (which it stays on between waits). Both
  // are changed under that worker's lock (listedOn's: no GUARDED_BY can name it).
  ListLinks<Task> registryLinks;
  Worker* listedOn = nullptr;
  std::atomic<Worker*> liveHome{nullptr};

  void* sanitizerFiber = nullptr;      // TSan fiber handle

  // References to the record: the task's own life holds one; a thread that keeps the
  // record across a point where the task may end holds one more (retainTask).
  std::atomic<std::uint32_t> refs{1};

  std::uint32_t stateSinceMs = 0;      // gTaskClockMs when it entered its state (the dump)

  Task() = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  // Frees the failures still pending (the record is no one else's by then; the analysis
  // does not look into destructors).
  ~Task();

  // Adds a failure sent from outside, behind those pending.
  void postFailure(std::exception_ptr failure) EXCLUDES(failureLock);
  // Takes the first pending failure (or null) under its lock.
  std::exception_ptr takePendingFailure() EXCLUDES(failureLock);
};

// The record's size in each build for a 64-bit processor, checked: 256 bytes, plus 32 with
// segmented stacks (the segment fields of Stack) and 32 in checked builds (list hooks that
// know their list, a failure lock that knows its holder). The trace build's flag lies in
// padding. (A 32-bit build's record is smaller: its pointers are.) A fork
// allocates one record, and a burst of forks touches them all: a field that makes it grow
// should be worth its bytes.
inline constexpr std::size_t kTaskRecordBytes =
    256 + (platform::kSplitStack ? 32 : 0) + (RT_CHECKS ? 32 : 0);
static_assert(sizeof(void*) != 8 || sizeof(Task) == kTaskRecordBytes,
              "the task record's size, as stated above");

// Whether a task may go from `from` to `to` (the changes listed above).
constexpr bool isTaskStateChange(TaskState from, TaskState to) {
  using S = TaskState;
  switch (from) {
    case S::New:
      return to == S::Ready;
    case S::Ready:
      return to == S::Running || to == S::Ready;
    case S::Running:
      return to == S::Ready || to == S::Waiting || to == S::Blocking || to == S::Finished;
    case S::Waiting:
      return to == S::Ready;
    case S::Blocking:
      return to == S::Running || to == S::Ready;
    case S::Finished:
      return false;
  }
  return false;
}

// The one way a task's state changes: from `from`, which it must be in, to `to`.
inline void setState(Task* t, [[maybe_unused]] TaskState from, TaskState to) {
  RT_ASSERT(t->state == from, "a task changes state from the state it is in");
  RT_ASSERT(isTaskStateChange(from, to), "a task's state changes only as its states allow");
  t->state = to;
  t->stateSinceMs = gTaskClockMs.load(std::memory_order_relaxed);
}

// What every task's stack is charged in the heap's count while the task lives: its initial
// size, at least a page. Set at the first scheduler start, before any task is created.
void setTaskStackCharge(std::size_t initialStackBytes);

// Creates a task record in state New, ready to start `action` once it has a stack. Null
// when the system refuses the memory.
Task* createTask(TaskAction action, bool isMain);

// A finished task gives back what it held (its stack, to the pool; its heap charge) and
// drops its own reference to its record.
void retireTask(Task* task);

// Another reference to a live task's record, which stays allocated until releaseTask. The
// caller must know the task alive when it takes one (it holds a reference already, or a
// lock that the task's end must take first).
void retainTask(Task* task);
// Drops a reference; the last one frees the record.
void releaseTask(Task* task);

}  // namespace rt
