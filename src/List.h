// List<T>: an immutable sequence, cheap to copy and to share.
//
// Owns: a reference-counted buffer of elements. Copies of a list share the buffer, so a
// slot can hand the same list to several holders (readSlot gives one copy to the reader
// and puts one back) without copying a single element. Nothing ever changes the elements
// of a buffer that more than one list refers to: every partition and every join builds a
// new list.
//
// Invariants:
//  - an empty list has no buffer (buffer_ == nullptr), so empty lists cost nothing;
//  - a buffer that is reachable from more than one List is never written;
//  - takeElements() on the only holder of a buffer may move the elements out, because no
//    one else can observe them; the acquire load of the count pairs with the release
//    decrement of the last other holder, so that holder's reads happen before our writes.
// Locking: none; the reference count is atomic, the elements are immutable while shared.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace app {

template <class T>
class List {
 public:
  using value_type = T;
  using const_iterator = const T*;

  List() = default;
  List(std::initializer_list<T> elems) : List(std::vector<T>(elems)) {}
  explicit List(std::vector<T>&& elems) {
    if (!elems.empty()) buffer_ = new Buffer(std::move(elems));
  }

  List(const List& o) noexcept : buffer_(o.buffer_) {
    if (buffer_) buffer_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  List(List&& o) noexcept : buffer_(std::exchange(o.buffer_, nullptr)) {}
  List& operator=(List o) noexcept {
    std::swap(buffer_, o.buffer_);
    return *this;
  }
  ~List() { release(); }

  std::size_t size() const { return buffer_ ? buffer_->elems.size() : 0; }
  bool empty() const { return buffer_ == nullptr; }
  const T* begin() const { return buffer_ ? buffer_->elems.data() : nullptr; }
  const T* end() const { return begin() + size(); }
  const T& operator[](std::size_t i) const { return buffer_->elems[i]; }
  const T& front() const { return buffer_->elems.front(); }

  // True when this list is the only holder of its buffer (or empty).
  bool unique() const { return !buffer_ || buffer_->refs.load(std::memory_order_acquire) == 1; }

  // True when both lists share one buffer (both empty counts as shared).
  bool sharesBufferWith(const List& o) const { return buffer_ == o.buffer_; }

  // The elements as a vector, leaving this list empty: moved out when this list was the
  // only holder, copied otherwise.
  std::vector<T> takeElements() && {
    if (!buffer_) return {};
    std::vector<T> out;
    if (unique()) {
      out = std::move(buffer_->elems);
    } else {
      out = buffer_->elems;
    }
    release();
    return out;
  }

  friend bool operator==(const List& a, const List& b) {
    if (a.buffer_ == b.buffer_) return true;
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!(a[i] == b[i])) return false;
    }
    return true;
  }

 private:
  struct Buffer {
    explicit Buffer(std::vector<T>&& e) : elems(std::move(e)) {}
    std::atomic<std::size_t> refs{1};
    std::vector<T> elems;
  };

  void release() {
    if (buffer_ && buffer_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete buffer_;
    buffer_ = nullptr;
  }

  Buffer* buffer_ = nullptr;
};

}  // namespace app
