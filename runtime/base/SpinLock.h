// SpinLock: a short lock for slots and task records, held for a handful of instructions.
//
// Spins with a pause, then yields the thread; never sleeps in the kernel. Holders never
// block while holding it, except that a task switching out may hold its slot's lock
// until its context is saved (a few dozen instructions).
// Invariants: a ranked lock (LockOrder.h) is taken only above every lock its thread holds,
// which checked builds assert; an unranked one (the inner lock of a worker's lock, which
// ranks it itself) is not checked.
// Locking: it is the lock.
#pragma once

#include <atomic>
#include <thread>

#include "runtime/base/LockOrder.h"
#include "runtime/platform/ThreadSafety.h"

namespace rt {

class CAPABILITY("mutex") SpinLock {
 public:
  static constexpr int kUnranked = -1;

  constexpr SpinLock() = default;
  explicit constexpr SpinLock([[maybe_unused]] LockRank rank)
#if RT_CHECKS
      : rank_(static_cast<int>(rank))
#endif
  {
  }

  void lock() ACQUIRE() {
    noteAcquire();
    if (!flag_.exchange(true, std::memory_order_acquire)) return;
    lockSlow();
  }
  bool try_lock() TRY_ACQUIRE(true) {
    if (flag_.load(std::memory_order_relaxed) || flag_.exchange(true, std::memory_order_acquire))
      return false;
    noteAcquire();
    return true;
  }
  void unlock() RELEASE() {
    noteRelease();
    flag_.store(false, std::memory_order_release);
  }
  // Checked builds: the calling thread holds this lock (or, unranked, someone does).
  void assertHeld() const ASSERT_CAPABILITY(this) {
#if RT_CHECKS
    RT_ASSERT(flag_.load(std::memory_order_relaxed), "a lock held");
    if (rank_ != kUnranked) RT_ASSERT(lockorder::holds(this), "a lock held by this thread");
#endif
  }

 private:
  void noteAcquire() {
#if RT_CHECKS
    if (rank_ != kUnranked) lockorder::acquire(this, rank_);
#endif
  }
  void noteRelease() {
#if RT_CHECKS
    if (rank_ != kUnranked) lockorder::release(this);
#endif
  }

  void lockSlow() {
    for (unsigned spins = 0;; ++spins) {
      while (flag_.load(std::memory_order_relaxed)) {
        if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
          ++spins;
        } else {
          std::this_thread::yield();
        }
      }
      if (!flag_.exchange(true, std::memory_order_acquire)) return;
    }
  }

  std::atomic<bool> flag_{false};
#if RT_CHECKS
  int rank_ = kUnranked;
#endif
};

}  // namespace rt
