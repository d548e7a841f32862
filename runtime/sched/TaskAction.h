// TaskAction: what a task runs; a move-only callable taking nothing and returning nothing.
//
// Owns: the callable, stored inside the action itself when it is small enough (every
// closure the program and the runtime fork: a few slots and numbers), else on the heap.
// Forking is the runtime's most frequent operation; a closure stored in place costs no
// allocation, and no free on whichever thread the task ends on.
//
// Invariants: an empty action has no ops_; a non-empty one has ops_ for the stored type,
// and the stored callable lives in buf_ (in place) or behind the pointer kept in buf_.
// Locking: none; an action belongs to one task (or its creator) at a time.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace rt {

class TaskAction {
 public:
  // Callables up to this size (and no stricter alignment) are stored in place.
  static constexpr std::size_t kInlineBytes = 48;

  TaskAction() noexcept = default;
  TaskAction(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor)

  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, TaskAction> &&
                                     !std::is_same_v<D, std::nullptr_t> &&
                                     std::is_invocable_r_v<void, D&>>>
  TaskAction(F&& f) {  // NOLINT(google-explicit-constructor): used like std::function
    if constexpr (storedInPlace<D>()) {
      ::new (static_cast<void*>(buf_)) D(std::forward<F>(f));
      ops_ = &kInPlaceOps<D>;
    } else {
      D* p = new D(std::forward<F>(f));
      ::new (static_cast<void*>(buf_)) D*(p);
      ops_ = &kOnHeapOps<D>;
    }
  }

  TaskAction(TaskAction&& o) noexcept : ops_(o.ops_) {
    if (ops_) ops_->relocate(buf_, o.buf_);
    o.ops_ = nullptr;
  }

  TaskAction& operator=(TaskAction&& o) noexcept {
    if (this != &o) {
      reset();
      ops_ = o.ops_;
      if (ops_) ops_->relocate(buf_, o.buf_);
      o.ops_ = nullptr;
    }
    return *this;
  }

  TaskAction& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }

  TaskAction(const TaskAction&) = delete;
  TaskAction& operator=(const TaskAction&) = delete;

  ~TaskAction() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }

  // Runs the callable; the action must not be empty.
  void operator()() { ops_->invoke(buf_); }

 private:
  struct Ops {
    void (*invoke)(void* buf);
    void (*relocate)(void* to, void* from) noexcept;  // move into `to`, destroy `from`
    void (*destroy)(void* buf) noexcept;
  };

  template <class D>
  static constexpr bool storedInPlace() {
    return sizeof(D) <= kInlineBytes && alignof(D) <= alignof(std::max_align_t) &&
           std::is_nothrow_move_constructible_v<D>;
  }

  template <class D>
  static constexpr Ops kInPlaceOps = {
      [](void* buf) { (*std::launder(static_cast<D*>(buf)))(); },
      [](void* to, void* from) noexcept {
        D* src = std::launder(static_cast<D*>(from));
        ::new (to) D(std::move(*src));
        src->~D();
      },
      [](void* buf) noexcept { std::launder(static_cast<D*>(buf))->~D(); },
  };

  template <class D>
  static constexpr Ops kOnHeapOps = {
      [](void* buf) { (**std::launder(static_cast<D**>(buf)))(); },
      [](void* to, void* from) noexcept {
        ::new (to) D*(*std::launder(static_cast<D**>(from)));
      },
      [](void* buf) noexcept { delete *std::launder(static_cast<D**>(buf)); },
  };

  void reset() noexcept {
    if (ops_) {
      const Ops* ops = ops_;
      ops_ = nullptr;
      ops->destroy(buf_);
    }
  }

  alignas(std::max_align_t) unsigned char buf_[kInlineBytes];
  const Ops* ops_ = nullptr;
};

}  // namespace rt
