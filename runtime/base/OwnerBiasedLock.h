// OwnerBiasedLock: a mutual-exclusion lock whose usual holder takes it without a locked
// instruction.
//
// Owns: a worker's lock (Worker.h), and with one worker a slot's (sched/SlotLock.h).
// Nearly every acquisition is made by the thread that serves the worker, and a locked
// instruction (a full barrier that waits for every earlier store to drain) right after a
// context switch cost more than the rest of a switch between two tasks. When biased, the
// owner announces itself with a plain store and checks that nobody else wants the lock;
// any other thread first takes the inner spin lock, says it wants the lock, and issues a
// process-wide barrier (platform/ProcessBarrier.h) before it waits for the owner to leave.
// The barrier makes the two sides see each other: either the other sees the owner inside
// and waits, or the owner sees the other and takes the slow path through the inner lock.
//
// The barrier costs microseconds, so the bias pays only while other threads seldom take
// the lock. Bias::Lasting keeps it for good (one worker: the others are blocking calls
// returning, the idle timer, failures sent from outside). Bias::UntilContended gives it
// up once other threads keep taking the lock (several workers: tasks on one worker wake
// tasks of another all the time, unless the work stays on one worker): the other thread
// that finds the bias has cost enough barriers ends it at once, while it has the owner
// excluded: it leaves its mark that others want the lock set for good and marks the bias
// revoked. The owner, which sees the mark since the barrier, takes the inner lock from
// then on, and the others take the inner lock alone, whether or not the owner comes by
// again. Acquisitions that happen only now and then (the idle check, a failure sent from
// outside) can be made without counting towards that.
//
// Invariants: lock(true) is called only by the one thread that owns the protected state
// (for a worker: the thread it is handed to, Worker.h; for a slot: the thread serving the
// only worker); the bias is set before any thread but the creator can use the lock.
// revoked_ only ever goes from false to true, and once it is set othersWant_ stays set, so
// the owner never completes its own path again.
// Without a bias the lock is the inner spin lock, nothing else.
// Locking: ownerIn_ is written by the owner only; othersWant_, othersSeen_ and revoked_
// by the other threads, holding the inner lock; holdMode_ by whoever holds the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "runtime/base/ErrorLine.h"
#include "runtime/base/SpinLock.h"
#include "runtime/platform/ProcessBarrier.h"

namespace rt {

class CAPABILITY("mutex") OwnerBiasedLock {
 public:
  enum class Bias : std::uint8_t { Off, Lasting, UntilContended };

  // Gives the owner its path without locked instructions. Only before the lock is shared.
  void setBias(Bias bias) { bias_ = bias; }

  // `callerOwns`: the calling thread is the owner (see the invariants). `counts`: an
  // acquisition by another thread that counts towards ending an UntilContended bias.
  void lock(bool callerOwns, bool counts = true) ACQUIRE() {
    if (bias_ == Bias::Off) {
      inner_.lock();
      holdMode_ = Mode::Plain;
      return;
    }
    if (callerOwns && !revoked_.load(std::memory_order_relaxed)) {
      ownerIn_.store(true, std::memory_order_relaxed);
      std::atomic_signal_fence(std::memory_order_seq_cst);  // the other side's barrier orders
      if (!othersWant_.load(std::memory_order_acquire)) [[likely]] {
        holdMode_ = Mode::OwnerPlain;
        return;
      }
    }
    lockContended(callerOwns, counts);
  }

  void unlock() RELEASE() {
    // The owner's path first, with a single test (the switch tested it third): 12
    // instructions less a one-worker ping-pong round trip (callgrind, 924 -> 912).
    if (holdMode_ == Mode::OwnerPlain) [[likely]] {
      ownerIn_.store(false, std::memory_order_release);
      return;
    }
    switch (holdMode_) {
      case Mode::OwnerPlain:
        ownerIn_.store(false, std::memory_order_release);
        return;
      case Mode::Other:
        othersWant_.store(false, std::memory_order_release);
        inner_.unlock();
        return;
      case Mode::OwnerInner:
      case Mode::Plain:
        inner_.unlock();
        return;
    }
  }

 private:
  // The biased lock's other paths: the owner found another thread holding or wanting the
  // lock, or the bias revoked; or the caller is not the owner. The lock's own
  // implementation: the inner lock stays held on this lock's behalf, which the analysis
  // cannot follow.
  __attribute__((noinline)) void lockContended(bool callerOwns,
                                               bool counts) NO_THREAD_SAFETY_ANALYSIS {
    if (callerOwns) {
      ownerIn_.store(false, std::memory_order_release);
      inner_.lock();  // queue behind the other thread (or, once revoked, for good)
      holdMode_ = Mode::OwnerInner;
      return;
    }
    inner_.lock();
    if (revoked_.load(std::memory_order_relaxed)) {
      holdMode_ = Mode::Plain;  // the owner takes the inner lock too now
      return;
    }
    othersWant_.store(true, std::memory_order_relaxed);
    // Once registered, the barrier does not fail; if it ever did, the owner's path would
    // no longer exclude this one.
    if (!platform::processBarrier()) internalError("the process-wide memory barrier failed");
    for (unsigned spins = 0; ownerIn_.load(std::memory_order_acquire); ++spins) {
      if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      } else {
        std::this_thread::yield();
      }
    }
    if (bias_ == Bias::UntilContended && counts && ++othersSeen_ >= kOthersBeforeRevoking) {
      // The owner is out, and othersWant_ (which it sees since the barrier) stays set for
      // good: every later owner acquisition takes the inner lock, so the others need
      // nothing else. The owner does not have to come by for the bias to end.
      revoked_.store(true, std::memory_order_relaxed);
      holdMode_ = Mode::Plain;
      return;
    }
    holdMode_ = Mode::Other;
  }

  enum class Mode : std::uint8_t { OwnerPlain, OwnerInner, Other, Plain };

  // Counted acquisitions by other threads that an UntilContended bias survives: a few
  // happen in any run (a hand-over, a deal to an idle worker); steady traffic between
  // workers ends the bias after a few dozen microseconds of barriers.
  static constexpr std::uint32_t kOthersBeforeRevoking = 16;

  Bias bias_ = Bias::Off;
  Mode holdMode_ = Mode::Plain;
  std::atomic<bool> ownerIn_{false};
  std::atomic<bool> othersWant_{false};
  std::atomic<bool> revoked_{false};
  std::uint32_t othersSeen_ GUARDED_BY(inner_) = 0;
  SpinLock inner_{LockRank::Inner};  // the lock that holds it is the one ranked
};

}  // namespace rt
