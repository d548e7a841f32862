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
//  - a join's parts (`left`, `pivot`, `right`) are read and changed only by a holder of
//    its `gatherLock`, or by a gatherer that reached it through parts only it may read
//    (see gather());
//  - `elems` is complete before `ready` is set (release); it is read only after `ready`
//    has been seen set (acquire); a gathered join has dropped its parts;
//  - a node that only one list refers to, where that list is a part of a join whose
//    parts the gatherer alone may read, is reachable by no one else: its elements and
//    parts may be moved out (the join drops them right after);
//  - gathering never reaches a switch point, so a task can hold a `gatherLock` only while
//    it runs, and a task that waits for one waits for a running task; locks are taken
//    from a join towards its parts only, so gatherers cannot wait for each other in a
//    circle (the lock is recursive because one gathering may reach a shared join twice);
//  - gathering and destruction walk joins with explicit work lists, never recursion, so
//    a deep chain of joins cannot overflow the stack;
//  - takeElements() moves the elements out only when this list is the only holder of
//    its node: nothing else can observe them then, and the acquire load of the count
//    pairs with the release decrement of the last other holder.
// Locking: a node's `gatherLock` guards its parts and the writing of `elems`; the count
// is atomic; `elems` is immutable once `ready` is set.
#pragma once

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <type_traits>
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
    const bool alone = unique();
    const std::vector<T>& elems = node_->flat();
    std::vector<T> out = alone ? std::move(node_->elems) : std::vector<T>(elems);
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

  // In order: left, pivot, right, where a join that is not gathered yet is walked
  // through its parts in turn. Parts that no one else can reach are moved, not copied:
  // this join's own (it drops them when done), and, below those, nodes that only their
  // exclusively reached parent refers to. A shared join that is not gathered is locked
  // while its parts are in use, and copied from.
  //
  // Two phases, so that a failure loses nothing: the walk only collects where the
  // elements are (it may fail, but has touched nothing); then they are appended one by
  // one, and if a copy fails, every element moved so far is moved back.
  void gather() {
    std::lock_guard<std::recursive_mutex> lock(gatherLock);
    if (ready.load(std::memory_order_relaxed)) return;
    // Moving is only undoable when moves cannot fail.
    constexpr bool kMayMove =
        std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>;
    struct Run {
      T* first;
      std::size_t count;
      bool move;
    };
    std::vector<Run> runs;
    // This join's parts, released at the very end: declared before the unlocker, so the
    // locks on shared nodes below them are released first. Once our references go, another
    // holder may free such a node at once.
    List releasedLeft, releasedRight;
    std::vector<Node*> locked;  // shared joins whose parts `runs` points into
    struct Unlocker {
      std::vector<Node*>& nodes;
      ~Unlocker() {
        for (Node* n : nodes) n->gatherLock.unlock();
      }
    } unlocker{locked};

    struct Pending {
      Node* node;      // a node to emit, or
      T* pivot;        // a pivot to emit
      bool exclusive;  // only this gathering can reach it
    };
    std::vector<Pending> todo;  // a stack: the next item to emit is at the back
    auto pushParts = [&todo](Node* n, bool exclusive) {
      // Below a shared node everything stays as it is, even what only it refers to.
      auto alone = [exclusive](Node* c) {
        return exclusive && c->refs.load(std::memory_order_acquire) == 1;
      };
      if (Node* r = n->right.node_) todo.push_back({r, nullptr, alone(r)});
      todo.push_back({nullptr, &*n->pivot, exclusive});
      if (Node* l = n->left.node_) todo.push_back({l, nullptr, alone(l)});
    };
    pushParts(this, true);
    while (!todo.empty()) {
      const Pending item = todo.back();
      todo.pop_back();
      if (item.pivot) {
        runs.push_back({item.pivot, 1, kMayMove && item.exclusive});
        continue;
      }
      Node* n = item.node;
      // A node that others may hold is locked before its parts are looked at; the rest
      // hang below one that is locked or reached exclusively.
      const bool shared = !item.exclusive && n->refs.load(std::memory_order_acquire) > 1;
      if (shared && !n->ready.load(std::memory_order_acquire)) {
        locked.reserve(locked.size() + 1);
        n->gatherLock.lock();
        locked.push_back(n);
      }
      if (n->ready.load(std::memory_order_acquire)) {
        runs.push_back({n->elems.data(), n->elems.size(), kMayMove && item.exclusive});
      } else {
        pushParts(n, item.exclusive);
      }
    }

    std::vector<T> out;
    out.reserve(size);
    try {
      for (const Run& run : runs) {
        for (std::size_t i = 0; i < run.count; ++i) {
          if (run.move) {
            out.push_back(std::move(run.first[i]));
          } else {
            out.push_back(run.first[i]);
          }
        }
      }
    } catch (...) {
      std::size_t at = 0;
      for (const Run& run : runs) {
        for (std::size_t i = 0; i < run.count && at < out.size(); ++i, ++at) {
          if (run.move) run.first[i] = std::move(out[at]);
        }
      }
      throw;
    }
    elems = std::move(out);
    ready.store(true, std::memory_order_release);
    // No one reads the parts of a gathered join: let them go (they may have been moved
    // from). Their nodes die here, iteratively, unless others still hold them.
    releasedLeft = std::move(left);
    releasedRight = std::move(right);
    pivot.reset();
  }

  std::atomic<std::size_t> refs{1};
  const std::size_t size;
  // The parts of a join; empty and unset for a plain node and a gathered join.
  List left;
  std::optional<T> pivot;
  List right;
  std::vector<T> elems;  // written before `ready` is set, see the invariants
  std::atomic<bool> ready{false};
  std::recursive_mutex gatherLock;  // one gathering may reach a shared join twice
  Node* nextDying = nullptr;        // release()'s work list
};

template <class T>
List<T> List<T>::join(List l, T p, List r) {
  constexpr std::size_t kGatherAtOnce = 64;
  const std::size_t size = l.size() + 1 + r.size();
  if (size <= kGatherAtOnce) {
    std::vector<T> out;
    out.reserve(size);
    for (const T& y : l) out.push_back(y);
    out.push_back(std::move(p));
    for (const T& y : r) out.push_back(y);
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
