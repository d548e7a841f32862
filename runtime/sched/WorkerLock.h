// WorkerLock: a worker's lock, which decides itself whether its caller serves the worker.
//
// Owns: the lock of one worker (Worker.h), an owner-biased lock (base/OwnerBiasedLock.h):
// the thread that serves the worker takes it without a locked instruction while the bias
// lasts, every other thread on the other path. The caller passes its own thread record and
// the lock decides which path is its: the caller serves the worker exactly when the
// record's `worker` is this worker (OsThread.h), so no caller can claim the owner's path
// by mistake. Its rank in the lock order is the worker's (LockOrder.h).
//
// Invariants: held by one thread at a time, which checked builds assert on every
// acquisition (also with the bias off, as in the sanitizer builds, where a wrong owner's
// path would be invisible otherwise), together with the lock order; the record a caller
// passes is the calling thread's own.
// Locking: it is the lock.
#pragma once

#include <atomic>

#include "runtime/base/Assert.h"
#include "runtime/base/OwnerBiasedLock.h"
#include "runtime/platform/ThreadSafety.h"
#include "runtime/sched/OsThread.h"

namespace rt {

class CAPABILITY("mutex") WorkerLock {
 public:
  using Bias = OwnerBiasedLock::Bias;

  // Before the lock is shared: which worker it guards (its index gives its rank), and the
  // bias of its owner's path.
  void init(const Worker* worker, int index) {
    worker_ = worker;
    rank_ = workerLockRank(index);
  }
  void setBias(Bias bias) { lock_.setBias(bias); }

  // Takes the lock; `self` is the calling thread's record (null outside the runtime's
  // threads).
  void lock(const OsThread* self) ACQUIRE() { lockFor(self, /*counts=*/true); }
  // The same for acquisitions that happen only now and then (the idle check, a failure
  // sent from outside, the timer while the runtime is idle, the main thread's first
  // claim): they do not count towards ending the owner's bias.
  void lockRarely(const OsThread* self) ACQUIRE() { lockFor(self, /*counts=*/false); }

  void unlock() RELEASE() {
#if RT_CHECKS
    holder_.store(nullptr, std::memory_order_relaxed);
    lockorder::release(this);
#endif
    lock_.unlock();
  }

  // Checked builds: the calling thread holds this lock.
  void assertHeld() const ASSERT_CAPABILITY(this) {
#if RT_CHECKS
    RT_ASSERT(holder_.load(std::memory_order_relaxed) == threadIdentity(),
              "a worker lock held by the calling thread");
#endif
  }

 private:
  // The lock's own implementation: it takes the inner lock on this lock's behalf, which
  // the analysis would see as a second lock left held.
  void lockFor(const OsThread* self, bool counts) NO_THREAD_SAFETY_ANALYSIS {
    RT_ASSERT(self == currentThread(), "a worker lock taken with the caller's own record");
#if RT_CHECKS
    lockorder::acquire(this, rank_);
#endif
    lock_.lock(self != nullptr && self->worker == worker_, counts);
#if RT_CHECKS
    const void* before = holder_.exchange(threadIdentity(), std::memory_order_relaxed);
    RT_ASSERT(before == nullptr, "a worker lock is held by one thread at a time");
#endif
  }

  // The calling thread's identity for the checks (any thread, runtime's or not).
  static const void* threadIdentity();

  OwnerBiasedLock lock_;
  const Worker* worker_ = nullptr;
  int rank_ = 0;
#if RT_CHECKS
  std::atomic<const void*> holder_{nullptr};
#endif
};

}  // namespace rt
