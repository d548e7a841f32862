// List<T>: an immutable sequence, cheap to copy, to share and to join.
//
// Owns: reference-counted nodes. A plain node holds its elements in one contiguous
// buffer. A join node stands for "left, then pivot, then right" without copying them:
// its elements are gathered into its own buffer the first time anyone needs them (for
// the threaded sort that is the driver, when it renders the result), so joining costs
// nothing on the sort's critical path and every element is copied once, not once per
// level. Copies of a list share its node, so a slot hands the same list to several
// holders (readSlot gives one to the reader and puts one back) without copying.
//
// Invariants:
//  - an empty list has no node; a node's size is at least 1;
//  - a node's `left`, `pivot` and `right` are set at construction and never change until
//    the node dies (another node's gathering may be reading them at any time);
//  - `elems` is complete before `ready` is set (release); it is read only after `ready`
//    has been seen set (acquire), and never written afterwards while the node is shared;
//  - gathering never reaches a switch point, so a task can hold `gatherLock` only while
//    it runs, and a task that waits for it waits for a running task;
//  - gathering and destruction walk joins with explicit work lists, never recursion, so
//    a deep chain of joins cannot overflow the stack;
//  - takeElements() moves the elements out only when this list is the only holder of
//    its node: nothing else can observe them then, and the acquire load of the count
//    pairs with the release decrement of the last other holder.
// Locking: `gatherLock` serialises the gathering of one node; the count is atomic;
// everything else is immutable or guarded by the ready flag as above.
#pragma once

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <optional>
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
    if (!elems.empty()) node_ = new Node(std::move(elems));
  }

  // l, then p, then r, as a new list. Short results are built at once; longer ones are
  // gathered on first use.
  static List join(List l, T p, List r);

  List(const List& o) noexcept : node_(o.node_) {
    if (node_) node_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  List(List&& o) noexcept : node_(std::exchange(o.node_, nullptr)) {}
  List& operator=(List o) noexcept {
    std::swap(node_, o.node_);
    return *this;
  }
  ~List() { release(std::exchange(node_, nullptr)); }

  std::size_t size() const { return node_ ? node_->size : 0; }
  bool empty() const { return node_ == nullptr; }
  const T* begin() const { return node_ ? node_->flat().data() : nullptr; }
  const T* end() const { return begin() + size(); }
  const T& operator[](std::size_t i) const { return begin()[i]; }
  const T& front() const { return *begin(); }

  // True when this list is the only holder of its node (or empty).
  bool unique() const { return !node_ || node_->refs.load(std::memory_order_acquire) == 1; }

  // True when both lists are the same node (both empty counts as the same).
  bool sharesStorageWith(const List& o) const { return node_ == o.node_; }

  // The elements as a vector, leaving this list empty: moved out when this list was the
  // only holder, copied otherwise.
  std::vector<T> takeElements() && {
    if (!node_) return {};
    std::vector<T> out;
    if (unique()) {
      node_->flat();
      out = std::move(node_->elems);
    } else {
      out = node_->flat();
    }
    release(std::exchange(node_, nullptr));
    return out;
  }

  friend bool operator==(const List& a, const List& b) {
    if (a.node_ == b.node_) return true;
    if (a.size() != b.size()) return false;
    const T* x = a.begin();
    const T* y = b.begin();
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!(x[i] == y[i])) return false;
    }
    return true;
  }

 private:
  struct Node;
  static void release(Node* n);

  Node* node_ = nullptr;
};

template <class T>
struct List<T>::Node {
  explicit Node(std::vector<T>&& e) : size(e.size()), elems(std::move(e)), ready(true) {}
  Node(List&& l, T&& p, List&& r)
      : size(l.size() + 1 + r.size()),
        left(std::move(l)),
        pivot(std::move(p)),
        right(std::move(r)) {}

  // The elements, gathered first if this is a join that no one has needed yet.
  const std::vector<T>& flat() {
    if (!ready.load(std::memory_order_acquire)) gather();
    return elems;
  }

  // In order: left, pivot, right, where a join whose own elements are not ready is
  // walked through its parts in turn.
  void gather() {
    std::lock_guard<std::mutex> lock(gatherLock);
    if (ready.load(std::memory_order_relaxed)) return;
    std::vector<T> out;
    out.reserve(size);
    struct Pending {
      const Node* node;  // a node to emit, or
      const T* pivot;    // a pivot to emit
    };
    std::vector<Pending> todo;  // a stack: the next item to emit is at the back
    auto pushParts = [&todo](const Node* n) {
      if (n->right.node_) todo.push_back({n->right.node_, nullptr});
      todo.push_back({nullptr, &*n->pivot});
      if (n->left.node_) todo.push_back({n->left.node_, nullptr});
    };
    pushParts(this);
    while (!todo.empty()) {
      const Pending item = todo.back();
      todo.pop_back();
      if (item.pivot) {
        out.push_back(*item.pivot);
      } else if (item.node->ready.load(std::memory_order_acquire)) {
        out.insert(out.end(), item.node->elems.begin(), item.node->elems.end());
      } else {
        pushParts(item.node);
      }
    }
    elems = std::move(out);
    ready.store(true, std::memory_order_release);
  }

  std::atomic<std::size_t> refs{1};
  const std::size_t size;
  // The parts of a join; empty and unset for a plain node.
  List left;
  std::optional<T> pivot;
  List right;
  std::vector<T> elems;  // written before `ready` is set, see the invariants
  std::atomic<bool> ready{false};
  std::mutex gatherLock;
  Node* nextDying = nullptr;  // release()'s work list
};

template <class T>
List<T> List<T>::join(List l, T p, List r) {
  constexpr std::size_t kGatherAtOnce = 64;
  const std::size_t size = l.size() + 1 + r.size();
  if (size <= kGatherAtOnce) {
    std::vector<T> out;
    out.reserve(size);
    out.insert(out.end(), l.begin(), l.end());
    out.push_back(std::move(p));
    out.insert(out.end(), r.begin(), r.end());
    return List(std::move(out));
  }
  List joined;
  joined.node_ = new Node(std::move(l), std::move(p), std::move(r));
  return joined;
}

template <class T>
void List<T>::release(Node* n) {
  if (!n || n->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The parts of a dying join may die with it: collect them instead of recursing.
  Node* dying = n;
  while (dying) {
    Node* d = dying;
    dying = d->nextDying;
    for (List* part : {&d->left, &d->right}) {
      Node* c = std::exchange(part->node_, nullptr);
      if (c && c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        c->nextDying = dying;
        dying = c;
      }
    }
    delete d;
  }
}

}  // namespace app
