#include "runtime/base/LockOrder.h"

#if RT_CHECKS

#include "runtime/base/ErrorLine.h"

namespace rt::lockorder {

namespace {

// The locks the calling thread holds, in the order taken. The most a thread holds is
// every worker lock at once plus a slot's and the idle list's.
struct Held {
  const void* lock;
  int rank;
};
constexpr int kMaxHeld = 300;
thread_local Held tHeld[kMaxHeld];
thread_local int tCount = 0;

}  // namespace

void acquire(const void* lock, int rank) {
  for (int i = 0; i < tCount; ++i) {
    if (tHeld[i].lock == lock) internalError("lock order: a lock taken again by the thread holding it");
    if (tHeld[i].rank >= rank)
      internalError("lock order: a lock of rank %d taken while one of rank %d is held", rank,
           tHeld[i].rank);
  }
  if (tCount == kMaxHeld) internalError("lock order: more than %d locks held at once", kMaxHeld);
  tHeld[tCount++] = {lock, rank};
}

void release(const void* lock) {
  for (int i = tCount - 1; i >= 0; --i) {
    if (tHeld[i].lock != lock) continue;
    for (int j = i; j + 1 < tCount; ++j) tHeld[j] = tHeld[j + 1];
    --tCount;
    return;
  }
  internalError("lock order: a lock released by a thread that does not hold it");
}

bool holds(const void* lock) {
  for (int i = 0; i < tCount; ++i)
    if (tHeld[i].lock == lock) return true;
  return false;
}

}  // namespace rt::lockorder

#endif
