// SpinLock: a short lock for slots and ready queues, held for a handful of instructions.
//
// Spins with a pause, then yields the thread; never sleeps in the kernel. Holders never
// block while holding it, except that a task switching out may hold its slot's lock
// until its context is saved (a few dozen instructions).
#pragma once

#include <atomic>
#include <thread>

#include "runtime/base/ThreadSafety.h"

namespace rt {

class CAPABILITY("mutex") SpinLock {
 public:
  void lock() ACQUIRE() {
    if (!flag_.exchange(true, std::memory_order_acquire)) return;
    lockSlow();
  }
  bool try_lock() TRY_ACQUIRE(true) {
    return !flag_.load(std::memory_order_relaxed) && !flag_.exchange(true, std::memory_order_acquire);
  }
  void unlock() RELEASE() { flag_.store(false, std::memory_order_release); }

 private:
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
};

}  // namespace rt
