// Mutex: the operating system's mutual exclusion for threads that may sleep while they
// wait, with the lock annotations that clang's thread-safety analysis checks.
//
// Owns: a std::mutex and, in checked builds, its rank in the lock order (LockOrder.h). The
// standard library's mutex carries no annotations, so a field it guards could not say so
// in a way the compiler checks; this one can (GUARDED_BY(mutex)), and MutexLock holds it
// for a scope. A mutex made without a rank is a leaf: no lock may be taken while it is
// held.
// Invariants: unlocked by the thread that locked it; in checked builds, taken in the lock
// order.
// Locking: it is the lock.
#pragma once

#include <mutex>

#include "runtime/platform/LockOrder.h"
#include "runtime/platform/ThreadSafety.h"

// std::mutex is constant-initialised where the C library's mutex is (glibc); mingw's
// winpthreads makes one at run time.
#if defined(_WIN32)
#define RT_MUTEX_CONSTEXPR
#else
#define RT_MUTEX_CONSTEXPR constexpr
#endif

namespace rt::platform {

class CAPABILITY("mutex") Mutex {
 public:
  RT_MUTEX_CONSTEXPR Mutex() = default;
  explicit RT_MUTEX_CONSTEXPR Mutex([[maybe_unused]] LockRank rank)
#if RT_CHECKS
      : rank_(static_cast<int>(rank))
#endif
  {
  }

  void lock() ACQUIRE() {
#if RT_CHECKS
    lockorder::acquire(this, rank_);
#endif
    m_.lock();
  }
  void unlock() RELEASE() {
    m_.unlock();
#if RT_CHECKS
    lockorder::release(this);
#endif
  }

 private:
  std::mutex m_;
#if RT_CHECKS
  int rank_ = static_cast<int>(LockRank::Leaf);
#endif
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

}  // namespace rt::platform
