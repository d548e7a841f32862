// Intrusive lists: doubly linked lists whose links live in the elements themselves.
//
// Owns: nothing but the links. A list type names the member that holds its links
// (`IntrusiveList<Task, &Task::readyLinks>`), so an element is linked into a list only
// through the hook meant for it: a task's ready-queue links cannot be used by the list of
// waiting tasks, which has its own. Nothing is allocated; linking and unlinking are a few
// stores, for the scheduler's hottest paths.
//
// Invariants: an element is on at most one list per hook; its links are null while it is
// on none. In checked builds (RT_CHECKS) each hook also records the list it is on, and
// every operation asserts it: an element is never pushed twice, nor removed from a list it
// is not on.
// Locking: none of its own; the owner of the list guards it.
#pragma once

#include <cstddef>

#include "runtime/base/Assert.h"

namespace rt {

template <class T>
struct ListLinks {
  T* next = nullptr;
  T* prev = nullptr;
#if RT_CHECKS
  const void* on = nullptr;  // the list the element is on
#endif
};

template <class T, ListLinks<T> T::*kLinks>
class IntrusiveList {
 public:
  IntrusiveList() = default;
  IntrusiveList(const IntrusiveList&) = delete;
  IntrusiveList& operator=(const IntrusiveList&) = delete;

  bool empty() const { return head_ == nullptr; }
  T* front() const { return head_; }
  T* back() const { return tail_; }
  static T* next(const T* x) { return (x->*kLinks).next; }
  static T* prev(const T* x) { return (x->*kLinks).prev; }

  // Whether `x` is on this list (checked builds; elsewhere this asks nothing and says yes).
  bool holds([[maybe_unused]] const T* x) const {
#if RT_CHECKS
    return (x->*kLinks).on == this;
#else
    return true;
#endif
  }
  // Whether `x` is on no list of this hook (checked builds; elsewhere yes).
  static bool unlinked([[maybe_unused]] const T* x) {
#if RT_CHECKS
    return (x->*kLinks).on == nullptr;
#else
    return true;
#endif
  }

  void pushBack(T* x) {
    ListLinks<T>& l = x->*kLinks;
    RT_ASSERT(unlinked(x), "an element joins a list it or another list of its hook holds");
    l.next = nullptr;
    l.prev = tail_;
    if (tail_) {
      (tail_->*kLinks).next = x;
    } else {
      head_ = x;
    }
    tail_ = x;
    mark(l, this);
  }

  void pushFront(T* x) {
    ListLinks<T>& l = x->*kLinks;
    RT_ASSERT(unlinked(x), "an element joins a list it or another list of its hook holds");
    l.prev = nullptr;
    l.next = head_;
    if (head_) {
      (head_->*kLinks).prev = x;
    } else {
      tail_ = x;
    }
    head_ = x;
    mark(l, this);
  }

  T* popFront() {
    T* x = head_;
    if (x != nullptr) remove(x);
    return x;
  }

  T* popBack() {
    T* x = tail_;
    if (x != nullptr) remove(x);
    return x;
  }

  void remove(T* x) {
    ListLinks<T>& l = x->*kLinks;
    RT_ASSERT(holds(x), "an element leaves a list that does not hold it");
    if (l.prev) {
      (l.prev->*kLinks).next = l.next;
    } else {
      head_ = l.next;
    }
    if (l.next) {
      (l.next->*kLinks).prev = l.prev;
    } else {
      tail_ = l.prev;
    }
    l.next = l.prev = nullptr;
    mark(l, nullptr);
  }

 private:
  static void mark([[maybe_unused]] ListLinks<T>& l, [[maybe_unused]] const void* list) {
#if RT_CHECKS
    l.on = list;
#endif
  }

  T* head_ = nullptr;
  T* tail_ = nullptr;
};

}  // namespace rt
