// OwnerBiasedLock: a mutual-exclusion lock whose usual holder takes it without a locked
// instruction.
//
// Owns: a worker's lock (Worker.h). With one worker, nearly every acquisition is made by
// the thread that serves the worker, and a locked instruction (a full barrier that waits
// for every earlier store to drain) right after a context switch cost more than the rest
// of a switch between two tasks. When biased, the owner announces itself with a plain
// store and checks that nobody else wants the lock; any other thread first takes the
// inner spin lock, says it wants the lock, and issues a process-wide barrier
// (platform/ProcessBarrier.h) before it waits for the owner to leave. The barrier makes
// the two sides see each other: either the other sees the owner inside and waits, or the
// owner sees the other and takes the slow path through the inner lock.
//
// Invariants: lock(true) is called only by the one thread that owns the protected state
// (for a worker: the thread it is handed to, Worker.h); the bias is set before any
// thread but the creator can use the lock and never changes afterwards. Without the bias
// the lock is the inner spin lock, nothing else.
// Locking: ownerIn_ is written by the owner only; othersWant_ and the inner lock by the
// other threads; holdMode_ by whoever holds the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "runtime/SpinLock.h"
#include "runtime/platform/ProcessBarrier.h"

namespace rt {

class CAPABILITY("mutex") OwnerBiasedLock {
 public:
  // Gives the owner its path without locked instructions. Only before the lock is shared.
  void setBiased(bool biased) { biased_ = biased; }
  bool biased() const { return biased_; }

  // `callerOwns`: the calling thread is the owner (see the invariants).
  void lock(bool callerOwns) ACQUIRE() {
    if (!biased_) {
      inner_.lock();
      holdMode_ = Mode::Plain;
      return;
    }
    if (callerOwns) {
      ownerIn_.store(true, std::memory_order_relaxed);
      std::atomic_signal_fence(std::memory_order_seq_cst);  // the other side's barrier orders
      if (!othersWant_.load(std::memory_order_acquire)) [[likely]] {
        holdMode_ = Mode::OwnerPlain;
        return;
      }
    }
    lockContended(callerOwns);
  }

  void unlock() RELEASE() {
    switch (holdMode_) {
      case Mode::OwnerPlain:
        ownerIn_.store(false, std::memory_order_release);
        return;
      case Mode::OwnerInner:
        inner_.unlock();
        return;
      case Mode::Other:
        othersWant_.store(false, std::memory_order_release);
        inner_.unlock();
        return;
      case Mode::Plain:
        inner_.unlock();
        return;
    }
  }

 private:
  // The biased lock's other paths: the owner found another thread holding or wanting the
  // lock, or the caller is not the owner.
  __attribute__((noinline)) void lockContended(bool callerOwns) NO_THREAD_SAFETY_ANALYSIS {
    if (callerOwns) {
      ownerIn_.store(false, std::memory_order_release);
      inner_.lock();  // queue behind the other thread
      holdMode_ = Mode::OwnerInner;
      return;
    }
    inner_.lock();
    othersWant_.store(true, std::memory_order_relaxed);
    platform::processBarrier();
    for (unsigned spins = 0; ownerIn_.load(std::memory_order_acquire); ++spins) {
      if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      } else {
        std::this_thread::yield();
      }
    }
    holdMode_ = Mode::Other;
  }

  enum class Mode : std::uint8_t { OwnerPlain, OwnerInner, Other, Plain };

  bool biased_ = false;
  Mode holdMode_ = Mode::Plain;
  std::atomic<bool> ownerIn_{false};
  std::atomic<bool> othersWant_{false};
  SpinLock inner_;
};

}  // namespace rt
