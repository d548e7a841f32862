// SpinLock: a short lock for slots and task records, held for a handful of instructions.
//
// Spins with a pause, then yields the thread; never sleeps in the kernel. Holders never
// block while holding it, except that a task switching out may hold its slot's lock
// until its context is saved (a few dozen instructions).
// Invariants: taken in the lock order (platform/LockOrder.h), which checked builds assert:
// a ranked lock only above every lock its thread holds, one made without a rank as a leaf
// (no lock taken while it is held); an Inner one (the spin lock inside a worker's lock,
// which that lock ranks) is not checked itself.
// Locking: it is the lock.
#pragma once

#include <atomic>
#include <thread>

#include "runtime/base/Assert.h"
#include "runtime/platform/LockOrder.h"
#include "runtime/platform/ThreadSafety.h"

namespace rt {

class CAPABILITY("mutex") SpinLock {
 public:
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
  void unlock() RELEASE() {
    noteRelease();
    flag_.store(false, std::memory_order_release);
  }
  // Checked builds: the calling thread holds this lock (or, Inner, someone does).
  void assertHeld() const ASSERT_CAPABILITY(this) {
#if RT_CHECKS
    RT_ASSERT(flag_.load(std::memory_order_relaxed), "a lock held");
    if (rank_ != kInner) RT_ASSERT(lockorder::holds(this), "a lock held by this thread");
#endif
  }

 private:
  void noteAcquire() {
#if RT_CHECKS
    if (rank_ != kInner) lockorder::acquire(this, rank_);
#endif
  }
  void noteRelease() {
#if RT_CHECKS
    if (rank_ != kInner) lockorder::release(this);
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
  static constexpr int kInner = static_cast<int>(LockRank::Inner);
  int rank_ = static_cast<int>(LockRank::Leaf);
#endif
};

}  // namespace rt
