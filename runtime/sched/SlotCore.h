// SlotCore: the type-erased part of a slot (state, waiter queue, lock, reference count).
//
// Owns: whether the slot is full, the FIFO queue of waiting tasks, and the hand-over of
// values between a putter and a taker. The value itself lives in the typed Slot<T>::State
// and is moved through the virtual moveIn/moveOut/moveBetween.
//
// Invariants (the one-place edition of a channel's):
//  - every waiter is a taker while the slot is empty, a putter while it is full; the two
//    kinds never share the queue;
//  - a full slot has no waiting takers; an empty slot has no waiting putters;
//  - a value handed from a putter to a waiting taker never rests in the slot;
//  - clock_ is the largest task identifier floor (Task::idFloor) of every task that has
//    operated on the slot; each operation raises the caller's floor to it, and the floor
//    of a waiter it completes: so identifiers follow creation order along slot operations.
// Locking: lock_ guards full_, the queue and the stored value. No operation holds two slot
// locks. A task is never made ready while lock_ is held by the waker (collect, unlock,
// then ready); the waiting task itself keeps lock_ across its switch-out, which the
// scheduler releases once the task's context is saved, so no wake-up can slip in between
// enqueueing and suspending (Switch.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "runtime/base/IntrusiveList.h"
#include "runtime/base/SpinLock.h"

namespace rt {
struct Task;
namespace detail {

// A waiting task's entry in a slot's queue; it lives on the waiting task's stack.
struct SlotWaiter {
  Task* task = nullptr;
  std::uint32_t seq = 0;   // the task's number for this wait (Task::waitSeq)
  void* value = nullptr;   // taker: where the value goes; putter: the value offered
  ListLinks<SlotWaiter> links;
  void* threadWaiter = nullptr;  // set when the waiter is a plain thread, not a task
};

class SlotCore {
 public:
  SlotCore() = default;
  SlotCore(const SlotCore&) = delete;
  SlotCore& operator=(const SlotCore&) = delete;
  virtual ~SlotCore() = default;

  // Slot records come from a small cache per thread (SlotCore.cpp): making and dropping slots is
  // what forking and joining tasks do all the time.
  static void* operator new(std::size_t bytes);
  static void operator delete(void* p, std::size_t bytes) noexcept;

  // Takes the value into `dest` (raw storage for the value type). Waits while empty.
  void take(void* dest);
  // Puts the value at `src` (moved from once placed). Waits while full.
  void put(void* src);
  // newFullSlot: the slot is still private to its creator, so no lock is needed.
  void markFullUnshared() NO_THREAD_SAFETY_ANALYSIS;

  // Removes `task`'s entry for its wait number `seq` from the queue if it is still there
  // (and, with `whileFailurePending`, only while the task has a failure pending); true
  // when it was removed. Used when a failure reaches a waiting task: a wait that has ended
  // (and any later wait of the same task) is left alone, and so is a wait that began after
  // the task had raised the failure already. Checked under the lock, while the task,
  // whose entry is queued, cannot run.
  bool cancelWait(Task* task, std::uint32_t seq, bool whileFailurePending) EXCLUDES(lock_);
  // Removes `task`'s entry for its current wait; for the holder of the lock, the waiting
  // task itself, whose lock crossed its switch (Switch.h).
  bool cancelWaitLocked(Task* task) NO_THREAD_SAFETY_ANALYSIS;

  void retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
  // The last reference needs no locked decrement: whoever holds the only one is the only
  // one who can change the count.
  void release() {
    if (refs_.load(std::memory_order_acquire) == 1 ||
        refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
      delete this;
  }
  // The first reference, while the record is still private to its creator.
  void adoptFirstReference() { refs_.store(1, std::memory_order_relaxed); }

 protected:
  virtual void moveOut(void* dest) = 0;              // stored value -> dest; slot value gone
  virtual void moveIn(void* src) = 0;                // src -> stored value
  virtual void moveBetween(void* dest, void* src) = 0;  // src -> dest, bypassing the slot

 private:
  void wait(SlotWaiter* w) RELEASE(lock_);
  std::uint64_t joinClock(Task* caller) REQUIRES(lock_);

  SpinLock lock_{LockRank::Slot};
  bool full_ GUARDED_BY(lock_) = false;
  std::uint64_t clock_ GUARDED_BY(lock_) = 0;
  IntrusiveList<SlotWaiter, &SlotWaiter::links> waiters_ GUARDED_BY(lock_);
  std::atomic<std::uint32_t> refs_{0};
};

// An intrusive reference to a slot's state.
template <class S>
class SlotRef {
 public:
  SlotRef() = default;
  static SlotRef make() {
    S* p = new S();
    p->adoptFirstReference();
    SlotRef ref;
    ref.p_ = p;
    return ref;
  }
  SlotRef(const SlotRef& o) : p_(o.p_) {
    if (p_) p_->retain();
  }
  SlotRef(SlotRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  SlotRef& operator=(SlotRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~SlotRef() {
    if (p_) p_->release();
  }
  S* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  bool operator==(const SlotRef& o) const { return p_ == o.p_; }

 private:
  S* p_ = nullptr;
};

}  // namespace detail
}  // namespace rt
