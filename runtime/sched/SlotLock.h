// SlotLock: a slot's lock, biased to the thread that serves the only worker.
//
// Owns: the lock of one slot (SlotCore.h). With one worker, nearly every slot operation is
// made by a task, that is by the thread serving that worker, and one thread at a time
// serves it (the worker is handed from thread to thread, ThreadPool.h). The lock is then
// an owner-biased lock (base/OwnerBiasedLock.h) whose owner is whichever thread serves the
// worker: that thread takes it without a locked instruction, and any other thread (a plain
// thread waiting on a slot, a failure sent from outside, a task inside a blocking call) takes
// the inner lock and issues the process-wide barrier; a slot that other threads keep taking
// gives its bias up. With several workers, or without the barrier, or in the sanitizer
// builds, a slot made then has no bias: its lock is a plain spin lock.
//
// Invariants: the owner's path is taken only while the running scheduler has one worker
// (slotLockBiased()), by the thread whose record serves it; a slot lock is released on the
// thread that took it (a waiting task's lock crosses its switch, and the receiving side,
// on the same thread, releases it), so two threads are never on the owner's path of one
// lock at once: the worker's hand-over orders the thread that gave it up before the one
// that receives it. The bias is chosen when the slot is made and never changes.
// Locking: it is the lock; its rank is the slots' (LockOrder.h).
#pragma once

#include "runtime/base/OwnerBiasedLock.h"
#include "runtime/platform/LockOrder.h"
#include "runtime/platform/ThreadSafety.h"
#include "runtime/sched/OsThread.h"

namespace rt {

namespace detail {
// Set by the scheduler's start while no task runs: one worker, the barrier registered.
extern bool gSlotLockBiased;
}  // namespace detail

// Whether slots made from now on are biased, and whether a thread serving a worker may
// take a biased slot's owner path (the scheduler's start, Scheduler.cpp).
inline bool slotLockBiased() { return detail::gSlotLockBiased; }
void setSlotLockBiased(bool biased);

class CAPABILITY("mutex") SlotLock {
 public:
  SlotLock() {
    lock_.setBias(slotLockBiased() ? OwnerBiasedLock::Bias::UntilContended
                                   : OwnerBiasedLock::Bias::Off);
  }
  SlotLock(const SlotLock&) = delete;
  SlotLock& operator=(const SlotLock&) = delete;

  // The lock's own implementation: it takes the inner lock on this lock's behalf, which
  // the analysis would see as a second lock left held.
  void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
#if RT_CHECKS
    lockorder::acquire(this, static_cast<int>(LockRank::Slot));
#endif
    const OsThread* self = currentThread();
    lock_.lock(slotLockBiased() && self != nullptr && self->worker != nullptr);
  }
  void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
#if RT_CHECKS
    lockorder::release(this);
#endif
    lock_.unlock();
  }

 private:
  OwnerBiasedLock lock_;
};

}  // namespace rt
