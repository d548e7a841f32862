// Lock order: the one order in which the runtime's locks are taken, and its check.
//
// Owns: the rank of every kind of lock, written here and nowhere else. A thread that holds
// a lock may take another only of a higher rank:
//
//   Slot  <  Worker 0 < ... < Worker N-1  <  IdleThreads  <  MainTask  <  TaskFailure
//
//  - Slot: a slot's lock (SlotCore). No operation holds two. A task that waits keeps its
//    slot's lock across its switch out, until its context is saved; the worker lock taken
//    meanwhile (to register the wait, to start the next task) ranks above it.
//  - Worker i: worker i's lock. One at a time, except where every worker lock is taken
//    (the idle check, failure delivery), in index order with nothing else held.
//  - IdleThreads: the list of idle serving threads; taken under a worker lock when a
//    worker is handed to an idle thread.
//  - MainTask: the scheduler's pointer to the main task, taken to read it with a reference
//    and to clear it when the main task ends.
//  - TaskFailure: a task's pending failure; a leaf, taken alone or last.
// And one rule that ranks cannot say: a task is never made ready while the waker holds the
// slot's lock (collect the waiter, unlock, then ready it).
//
// In checked builds (RT_CHECKS) every ranked lock reports its acquisitions and releases
// here, and an acquisition out of order ends the process with the two locks named; other
// builds compile the checks away.
// Invariants: each thread's record of held locks is its own (thread-local).
// Locking: none.
#pragma once

#include "runtime/base/Assert.h"

namespace rt {

enum class LockRank : int {
  Slot = 10,
  Worker = 100,  // + the worker's index
  IdleThreads = 1000,
  MainTask = 1500,
  TaskFailure = 2000,
};

// The rank of worker `index`'s lock.
constexpr int workerLockRank(int index) { return static_cast<int>(LockRank::Worker) + index; }

namespace lockorder {
#if RT_CHECKS
// The calling thread takes `lock` of `rank`: every lock it holds ranks lower.
void acquire(const void* lock, int rank);
// The calling thread releases `lock`, which it holds.
void release(const void* lock);
// Whether the calling thread holds `lock`.
bool holds(const void* lock);
#else
inline void acquire(const void*, int) {}
inline void release(const void*) {}
inline bool holds(const void*) { return true; }
#endif
}  // namespace lockorder

}  // namespace rt
