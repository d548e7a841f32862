// Mutex: the operating system's mutual exclusion for threads that may sleep while they
// wait, with the lock annotations that clang's thread-safety analysis checks.
//
// Owns: a std::mutex, and nothing else. The standard library's mutex carries no
// annotations, so a field it guards could not say so in a way the compiler checks; this
// one can (GUARDED_BY(mutex)), and MutexLock holds it for a scope.
// Invariants: unlocked by the thread that locked it.
// Locking: it is the lock.
#pragma once

#include <mutex>

#include "runtime/platform/ThreadSafety.h"

namespace rt::platform {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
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
