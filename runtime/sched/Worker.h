// Workers and the OS threads that serve them (internal to the scheduler).
//
// Owns: each worker's FIFO ready queue, its running task, the thread currently serving it,
// its switch request flag and its statistics; each OS thread's scheduler context.
//
// Invariants:
//  - a worker is served by at most one thread (owner); a free worker (owner == nullptr)
//    has no running task, and a thread that makes it non-empty must find it a thread;
//  - the main task runs only on the main thread, and the main thread runs no other task;
//  - a task is in at most one ready queue, and only in the queue of `task->worker`;
//  - warmedTo is null (warmedCount 0) or a task in this worker's queue, at place
//    warmedCount (1 being the front).
// Locking (lock order: slot lock < worker lock; never two worker locks, except the idle
// check, which takes all of them in index order with no slot lock held):
//  - Worker::lock guards head/tail/count, the prefetch run, owner, ownerSleeping, running,
//    the live-task list, and the state of every task in its queue or list. The thread
//    serving the worker takes it on the owner's path (OwnerBiasedLock.h: no locked
//    instruction while the bias lasts), every other thread on the other path;
//  - Scheduler::idleMutex guards the list of idle threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/base/OwnerBiasedLock.h"
#include "runtime/sched/Scheduler.h"
#include "runtime/base/SpinLock.h"
#include "runtime/sched/Task.h"
#include "runtime/platform/Parker.h"
#include "runtime/platform/Thread.h"

namespace rt {

struct Worker;

struct OsThread {
  void* schedContext = nullptr;   // this thread's scheduler context while a task runs
  // The last switch on this thread: the task that left (null: the scheduler context) and
  // why; read by whichever context receives control.
  Task* switchFrom = nullptr;
  SwitchReason switchReason = SwitchReason::Yield;
  Worker* worker = nullptr;       // the worker it serves, if any (written by this thread or
                                  // by the thread that hands it a worker before waking it)
  Task* current = nullptr;        // the task it runs now
  SpinLock* pendingUnlock = nullptr;  // a slot lock to release after a Wait switch
  bool isMain = false;
  // Task identifiers this thread reserved, with several workers: [idNext, idEnd), used only
  // while no other thread has reserved any since; idBlock, the size of its next
  // reservation (takeTaskId, Scheduler.cpp). Used by this thread alone.
  std::uint64_t idNext = 0;
  std::uint64_t idEnd = 0;
  std::uint64_t idBlock = 1;
  platform::Parker wake;              // sleeps here when it has nothing to do
  std::atomic<Worker*> handed{nullptr};  // a worker handed over by another thread
  OsThread* nextIdle = nullptr;          // guarded by the idle mutex
  bool onIdleList = false;               // guarded by the idle mutex
  platform::RuntimeThread thread;        // worker threads only
  // Sanitizer bookkeeping for this thread's own stack.
  void* tsanFiber = nullptr;
  const void* asanStackBottom = nullptr;
  std::size_t asanStackSize = 0;
};

inline constexpr std::uint32_t kGiveWay = 1;
inline constexpr std::uint32_t kShareWork = 2;

struct alignas(64) Worker {
  int index = 0;
  OwnerBiasedLock lock;  // the serving thread takes it with lock(true); see servesWorker
  Task* head = nullptr;               // guarded by lock
  Task* tail = nullptr;               // guarded by lock
  std::atomic<std::uint32_t> count{0};  // written under lock; read without it by spinners
  OsThread* owner = nullptr;          // guarded by lock
  bool ownerSleeping = false;         // guarded by lock
  std::atomic<bool> idle{false};      // the owner found nothing to run (spinning or asleep)
  std::atomic<bool> asleep{false};    // written under lock: the owner sleeps (ownerSleeping)
  std::atomic<Task*> running{nullptr};  // written under lock; read by the timer
  // The records prefetched ahead of the queue's front (prefetchAhead, Scheduler.cpp): the
  // last queued task whose record was prefetched (every task before it was too) and its
  // place in the queue, 1 being the front; null and 0 when none is.
  const Task* warmedTo = nullptr;     // guarded by lock
  std::uint32_t warmedCount = 0;      // guarded by lock
  std::uint32_t startsSinceStacks = 0;  // guarded by lock: starts since stacks were prefetched
  Task* liveHead = nullptr;           // guarded by lock: tasks waiting on slots, see
                                      // registerWaiting (Scheduler.cpp)
  // Non-zero: the running task stops at its next switch point. kGiveWay: it gives way
  // (slice ended, fork, failure, end of the run); kShareWork only: an idle worker asks for
  // work, and the task deals its worker's waiting tasks out and goes on.
  std::atomic<std::uint32_t> attention{0};
  std::atomic<std::uint32_t> ticks{0};      // timer ticks since the running task started
  // Statistics: written by the serving thread only (relaxed load + store), read by the
  // timer and the report.
  std::atomic<std::uint64_t> taskStarts{0};
  std::atomic<std::uint64_t> forks{0};
  std::atomic<std::uint64_t> slotWaits{0};
  std::atomic<std::uint64_t> busyNs{0};
};

}  // namespace rt
