// Slots: one-place synchronised containers through which tasks hand values over.
//
// Public API (all but the constructors must run inside a task):
//   Slot<T> newEmptySlot<T>();          Slot<T> newFullSlot(T value);
//   T takeSlot(const Slot<T>&);         void putSlot(const Slot<T>&, T value);
//   T readSlot(const Slot<T>&);
// A Slot<T> is a handle: copies refer to the same slot, which lives while any handle does.
// T must be movable; readSlot also needs it copyable.
//
// The queueing, waiting and failure delivery live in the type-erased SlotCore (SlotCore.h);
// this header only adds the value storage.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/sched/Scheduler.h"
#include "runtime/sched/SlotCore.h"

namespace rt {

template <class T>
class Slot {
 public:
  Slot() = default;  // a null handle; only assignable
  bool valid() const { return state_ != nullptr; }

 private:
  struct State final : detail::SlotCore {
    static_assert(alignof(std::optional<T>) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                  "slot records come from the default allocator's alignment");
    std::optional<T> value;
    void moveOut(void* dest) override {
      new (dest) T(std::move(*value));
      value.reset();
    }
    void moveIn(void* src) override { value.emplace(std::move(*static_cast<T*>(src))); }
    void moveBetween(void* dest, void* src) override {
      new (dest) T(std::move(*static_cast<T*>(src)));
    }
  };

  explicit Slot(detail::SlotRef<State> s) : state_(std::move(s)) {}

  detail::SlotRef<State> state_;

  template <class U>
  friend Slot<U> newEmptySlot();
  template <class U>
  friend Slot<U> newFullSlot(U value);
  template <class U>
  friend U takeSlot(const Slot<U>& slot);
  template <class U>
  friend void putSlot(const Slot<U>& slot, U value);
};

template <class T>
Slot<T> newEmptySlot() {
  return Slot<T>(detail::SlotRef<typename Slot<T>::State>::make());
}

template <class T>
Slot<T> newFullSlot(T value) {
  auto ref = detail::SlotRef<typename Slot<T>::State>::make();
  ref->value.emplace(std::move(value));
  ref->markFullUnshared();
  return Slot<T>(std::move(ref));
}

template <class T>
T takeSlot(const Slot<T>& slot) {
  switchPoint();
  alignas(T) unsigned char result[sizeof(T)];
  slot.state_->take(result);  // constructs a T in `result` or throws
  T* p = std::launder(reinterpret_cast<T*>(result));
  T v(std::move(*p));
  p->~T();
  return v;
}

template <class T>
void putSlot(const Slot<T>& slot, T value) {
  switchPoint();
  slot.state_->put(&value);  // moves from `value` once it is placed or handed over
}

template <class T>
T readSlot(const Slot<T>& slot) {
  MaskGuard mask;  // masked for the take and the put unless already masked
  T v = takeSlot(slot);
  putSlot(slot, T(v));
  return v;
}

}  // namespace rt
