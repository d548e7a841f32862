// ThreadOwned: one object per thread, made on the thread's first use and destroyed when the
// thread ends, for per-thread state that must be cleaned up (caches handed back, a
// thread's record taken out of a shared list).
//
// A plain `thread_local` with a destructor does not do this everywhere. With mingw-w64,
// thread-locals are emulated, and at a thread's end the emulation frees the thread's
// storage before the C++ destructors of its thread-locals run (both are pthread key
// destructors, run in the order the keys were made, and the emulation's key is made first):
// a destructor then reads freed memory (shown under wine64: the destructor of a
// 128-byte thread-local read the heap's own free-list words, and a fresh malloc returned its
// address). A free list walked from there never ends, and a record linked into a shared list
// lies freed inside it. So on Windows the object lives on the heap, found through a
// trivially destructible thread-local pointer, and a pthread key of its own destroys it; on
// POSIX it is a plain `thread_local`.
//
// Invariants: get() returns the calling thread's object (null only on Windows, when the
// system refuses the memory for it); the object's destructor must not use get() of its own
// type (at that point it would make a second object).
// Locking: none; each object is its own thread's. Tag tells apart uses of one type.
#pragma once

#if defined(_WIN32)
#include <pthread.h>

#include <new>
#endif

namespace rt::platform {

template <class T, class Tag = T>
class ThreadOwned {
 public:
#if defined(_WIN32)
  static T* get() {
    T* self = tSelf;
    return self != nullptr ? self : make();
  }

 private:
  [[gnu::noinline]] static T* make() {
    static const bool keyMade = pthread_key_create(&key_, destroy) == 0;
    if (!keyMade) return nullptr;
    T* self = new (std::nothrow) T();
    if (self == nullptr) return nullptr;
    if (pthread_setspecific(key_, self) != 0) {
      delete self;
      return nullptr;
    }
    tSelf = self;
    return self;
  }
  // (The thread-local pointer may be freed already: the object comes from the key.)
  static void destroy(void* self) { delete static_cast<T*>(self); }

  static inline pthread_key_t key_{};
  static inline constinit thread_local T* tSelf = nullptr;
#else
  static T* get() { return &tValue; }

 private:
  static inline thread_local T tValue;
#endif
};

}  // namespace rt::platform
