// Lock order: the one order in which the runtime's locks are taken, and its check.
//
// Owns: the rank of every lock, written here and nowhere else. A thread that holds a lock
// may take another only of a higher rank:
//
//   Ticker  <  TaskDump  <  StandardHandles  <  Slot
//     <  Worker 0 < ... < Worker N-1  <  IdleThreads  <  MainTask  <  TaskFailure
//     <  StackPool  <  EventThreadStart  <  ConsoleEvents  <  TraceBuffers  <  HeapRecords
//
//  - Ticker: held while a tick of the timer runs (platform/Signals), so that stopping the
//    timer can wait for a tick in progress; the tick takes every lock of the scheduler.
//  - TaskDump: one dump at a time (sched/TaskDump); held while the workers' locks are
//    taken to gather their answers.
//  - StandardHandles: the creation of a standard stream (io/Handle), which makes its
//    lock's slot and buffers.
//  - Slot: a slot's lock (SlotCore). No operation holds two. A task that waits keeps its
//    slot's lock across its switch out, until its context is saved; the worker lock taken
//    meanwhile (to register the wait, to start the next task) ranks above it.
//  - Worker i: worker i's lock. One at a time, except where every worker lock is taken
//    (the idle check, failure delivery, the task dump), in index order.
//  - IdleThreads: the list of idle serving threads; taken under a worker lock when a
//    worker is handed to an idle thread.
//  - MainTask: the scheduler's pointer to the main task, taken to read it with a reference
//    and to clear it when the main task ends.
//  - TaskFailure: a task's pending failure.
//  - StackPool: the stacks shared by all threads (sched/stacks), taken when a thread's
//    own cache is empty or full, under any of the scheduler's locks.
//  - EventThreadStart: held while the signal and timer thread starts (platform/Signals),
//    which the timer's first start does under a waiting task's slot lock; nothing else is
//    taken under it.
//  - ConsoleEvents: the console handlers and the timer's settings (platform/Signals),
//    taken where the timer starts or resumes, which may be under the scheduler's locks.
//  - TraceBuffers: the list of the threads' trace buffers (sched/Trace, trace builds).
//  - HeapRecords: the list of the threads' pending heap counts (base/HeapAccounting),
//    taken at a thread's first allocation, wherever that happens.
// A lock made without a rank is a leaf: it may be taken under any lock, and no lock at all
// may be taken while it is held (on Windows, platform/win/Signals' lock around a close,
// logoff or shutdown request). Inner marks a lock inside another that reports for it (a
// worker's lock around its spin lock): only the outer one is checked.
// And one rule that ranks cannot say: a task is never made ready while the waker holds the
// slot's lock (collect the waiter, unlock, then ready it).
//
// In checked builds (RT_CHECKS) every lock but an inner one reports its acquisitions and
// releases here, and an acquisition out of order ends the process with both ranks named
// (through the report that base/Assert sets: the internal-error stop); other builds
// compile the checks away.
// Invariants: each thread's record of held locks is its own (thread-local).
// Locking: none.
#pragma once

#include <climits>

#include "runtime/platform/CheckedBuild.h"

namespace rt {

enum class LockRank : int {
  Inner = -1,
  Ticker = 2,
  TaskDump = 3,
  StandardHandles = 4,
  Slot = 10,
  Worker = 100,  // + the worker's index (WorkerLock.cpp: every index fits below IdleThreads)
  IdleThreads = 1000,
  MainTask = 1500,
  TaskFailure = 2000,
  StackPool = 2500,
  EventThreadStart = 2800,
  ConsoleEvents = 3000,
  TraceBuffers = 3500,
  HeapRecords = 4000,
  Leaf = INT_MAX,
};

// The rank of worker `index`'s lock.
constexpr int workerLockRank(int index) { return static_cast<int>(LockRank::Worker) + index; }

namespace lockorder {
#if RT_CHECKS
// The calling thread takes `lock` of `rank`: every lock it holds ranks lower, and none is
// a leaf.
void acquire(const void* lock, int rank);
// The calling thread releases `lock`, which it holds.
void release(const void* lock);
// Whether the calling thread holds `lock`.
bool holds(const void* lock);
// How a broken order ends the process: `message` says what was broken. Until one is set,
// the message goes to standard error as it is and the process aborts.
using Report = void (*)(const char* message);
void setReport(Report report);
#else
inline void acquire(const void*, int) {}
inline void release(const void*) {}
inline bool holds(const void*) { return true; }
#endif
}  // namespace lockorder

}  // namespace rt
