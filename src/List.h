// List<T>: an immutable sequence, cheap to copy, to share and to join.
//
// Owns: reference-counted nodes of four kinds.
//  - Plain: the elements in one contiguous buffer of its own.
//  - Join: "left, then pivot, then right" without copying them: its elements are gathered
//    into its own buffer the first time anyone needs them, so joining costs nothing on the
//    sort's critical path and every element is copied once, not once per level.
//  - Part: the elements that one pass over another list selects (the threaded sort's
//    smaller and greater parts), found by the first task that needs them. The two parts
//    of one list are thus found by two tasks at once instead of by the task that forks
//    them, one pass each.
//  - Placed: positions of a buffer shared by the lists placed in it (a Destination).
//    The threaded sort has the sorted elements of every part end at their final place in
//    one buffer, so that the two sorted parts of a list lie side by side around the one
//    free position where its pivot goes, and their join is that range: no copy, and no
//    gathering left for the reader.
// Copies of a list share its node, so a slot hands the same list to several holders
// (readSlot gives one to the reader and puts one back) without copying.
//
// Invariants:
//  - an empty list has no node, or a part that selected nothing;
//  - a join's parts (`left`, `pivot`, `right`) and a part's `whole` are read and changed
//    only by a holder of its `gatherLock`, by a gatherer that reached it through parts
//    only it may read (see gather()), or by the only holder of the node;
//  - `data` and `count` are complete before `ready` is set (release); they are read only
//    after `ready` has been seen set (acquire), except a join's `count`, which is set at
//    construction; a gathered join has dropped its parts, a found part its whole;
//  - a node that only one list refers to, where that list is a part of a join whose
//    parts the gatherer alone may read, is reachable by no one else: its elements and
//    parts may be moved out (the join drops them right after);
//  - gathering never reaches a switch point, so a task can hold a `gatherLock` only while
//    it runs, and a task that waits for one waits for a running task; locks are taken
//    from a join towards its parts only, so gatherers cannot wait for each other in a
//    circle (the lock is recursive because one gathering may reach a shared join twice).
//    The only holder of a part finds it without the lock, and may give way meanwhile:
//    no one else can reach it;
//  - gathering and destruction walk joins with explicit work lists, never recursion, so
//    a deep chain of joins cannot overflow the stack;
//  - takeElements() moves the elements out only when this list is the only holder of
//    its node: nothing else can observe them then, and the acquire load of the count
//    pairs with the release decrement of the last other holder;
//  - a Destination is the right to write positions [lo, hi) of its buffer; it is never
//    copied, only moved and divided: the two parts of a list with destination d take
//    the first and the last positions of d, as many as they hold, once found; the holder
//    of d keeps what lies between. A Placed list is made from a spent destination, so
//    positions that a list is placed at are never written again.
// Locking: a node's `gatherLock` guards its parts and the writing of its elements; the
// count of holders is atomic; the elements are immutable once `ready` is set.
#pragma once

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <memory>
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

  // The right to write positions [lo, hi) of a buffer that lists get placed in; see the
  // invariants. Moved, never copied.
  class Destination {
   public:
    Destination() = default;
    Destination(Destination&&) noexcept = default;
    Destination& operator=(Destination&&) noexcept = default;
    explicit operator bool() const { return buffer_ != nullptr; }
    T* begin() const { return buffer_.get() + lo_; }
    std::size_t size() const { return hi_ - lo_; }

   private:
    friend class List;
    Destination(std::shared_ptr<T[]> buffer, std::size_t lo, std::size_t hi)
        : buffer_(std::move(buffer)), lo_(lo), hi_(hi) {}
    std::shared_ptr<T[]> buffer_;
    std::size_t lo_ = 0, hi_ = 0;
    bool divided_ = false;  // given to parts
  };

  // Writes the k elements that a pass selects from whole[0..n) to out[0..n], in their
  // order, and returns k. A front pass puts them at out[0..k) and may also write out[k];
  // a back pass puts them at out[n + 1 - k..n] and may also write out[n - k]; neither
  // writes anywhere else. `mayGiveWay`: the pass may stop at switch points (it runs for
  // the only holder of its part).
  using Pass = std::size_t (*)(const T* whole, std::size_t n, T* out, bool mayGiveWay);

  List() = default;
  List(std::initializer_list<T> elems) : List(std::vector<T>(elems)) {}
  explicit List(std::vector<T>&& elems) {
    if (!elems.empty()) node_ = new Node(std::move(elems));
  }

  // l, then p, then r, as a new list. Short results are built at once; longer ones are
  // gathered on first use.
  static List join(List l, T p, List r);

  // A destination of n positions in a new buffer, left uninitialised where T allows (T
  // must be trivially copyable: every position is written before anything reads it).
  static Destination newDestination(std::size_t n);

  // The two parts of `whole` (not empty) that `front` and `back` select, each found by
  // its pass on first use, both into one buffer of whole.size() + 1 elements (allocated
  // here, by the caller's thread), which their passes share without overlap. Once found,
  // the front part owns the first positions of `d` and the back part the last, as many as
  // each holds (d.size() == whole.size()); the caller keeps the right to the positions in
  // between. A destination is divided once: parts made with one divided before have
  // none.
  static std::pair<List, List> parts(List whole, Pass front, Pass back, Destination& d);

  // When this list is the only holder of a part, the destination it owns (found first),
  // handed out once; an empty destination otherwise.
  Destination takeDestination();

  // The elements of a part that this list alone holds, for the holder to overwrite (as
  // scratch space: the list's elements are gone then); nullptr for any other list.
  T* scratch();

  // The elements at `d`, which the caller has written, as a list.
  static List placed(Destination d);

  // l, then p, then r. When l and r are placed in d side by side around one position,
  // p is written there and the result is d's range, with no copy; otherwise join().
  static List joinAt(Destination d, List l, T p, List r);

  List(const List& o) noexcept : node_(o.node_) {
    if (node_) node_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  List(List&& o) noexcept : node_(std::exchange(o.node_, nullptr)) {}
  List& operator=(List o) noexcept {
    std::swap(node_, o.node_);
    return *this;
  }
  ~List() { release(std::exchange(node_, nullptr)); }

  std::size_t size() const { return node_ ? node_->size() : 0; }
  bool empty() const { return size() == 0; }
  const T* begin() const { return node_ ? node_->elements() : nullptr; }
  const T* end() const { return begin() + size(); }
  const T& operator[](std::size_t i) const { return begin()[i]; }
  const T& front() const { return *begin(); }

  // True when this list is the only holder of its node (or empty).
  bool unique() const { return !node_ || node_->refs.load(std::memory_order_acquire) == 1; }

  // True when both lists are the same node (both empty counts as the same).
  bool sharesStorageWith(const List& o) const { return node_ == o.node_; }

  // The elements as a vector, leaving this list empty: moved out when this list was the
  // only holder of a buffer of its own, copied otherwise.
  std::vector<T> takeElements() && {
    if (!node_) return {};
    const bool alone = unique();
    const T* first = node_->elements();
    std::vector<T> out = alone && node_->ownsElems()
                             ? std::move(node_->elems)
                             : std::vector<T>(first, first + node_->count);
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

  // Parts and destinations hold elements in buffers that are written before they are
  // read and never destroyed element by element: only for elements copied as bytes.
  static constexpr bool kMayHaveParts =
      std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T>;

  // True when this list's elements are exactly the n positions of a placed range at `at`.
  bool placedAt(const T* at, std::size_t n) const;

  Node* node_ = nullptr;
};

template <class T>
struct List<T>::Node {
  enum class Kind : unsigned char { Plain, Join, Part, Placed };

  explicit Node(std::vector<T>&& e)
      : kind(Kind::Plain), count(e.size()), elems(std::move(e)), data(elems.data()), ready(true) {}
  Node(List&& l, T&& p, List&& r)
      : kind(Kind::Join),
        count(l.size() + 1 + r.size()),
        left(std::move(l)),
        pivot(std::move(p)),
        right(std::move(r)) {}
  Node(List&& w, Pass ps, bool back, std::shared_ptr<T[]> b, Destination&& d)
      : kind(Kind::Part),
        whole(std::move(w)),
        pass(ps),
        atBack(back),
        block(std::move(b)),
        dest(std::move(d)) {}
  explicit Node(Destination&& d)
      : kind(Kind::Placed), count(d.size()), data(d.begin()), ready(true), dest(std::move(d)) {}

  // The elements, found first if no one has needed them yet.
  const T* elements() {
    if (!ready.load(std::memory_order_acquire)) complete(true);
    return data;
  }
  std::size_t size() {
    if (kind == Kind::Part && !ready.load(std::memory_order_acquire)) complete(true);
    return count;
  }
  // Whether `elems` holds the elements (which may then be moved out).
  bool ownsElems() const { return kind == Kind::Plain || kind == Kind::Join; }

  // Gathers a join or finds a part. A part may give way while it is found when the
  // caller allows it (it is not gathering) and no one else can reach the part.
  void complete(bool mayGiveWay) {
    if (kind == Kind::Join) {
      gather();
    } else if constexpr (kMayHaveParts) {
      if (mayGiveWay && refs.load(std::memory_order_acquire) == 1) {
        // No one else can reach this part: no lock, and the pass may give way.
        find(true);
      } else {
        std::lock_guard<std::recursive_mutex> lock(gatherLock);
        if (!ready.load(std::memory_order_relaxed)) find(false);
      }
    }
  }

  // Runs a part's pass over its whole, which it then lets go. A failure (in the pass or
  // at one of its switch points) leaves the part as it was.
  void find(bool mayGiveWay) {
    // The whole may be a part or a join no one has needed yet: it may give way only
    // where this one may.
    Node* w = whole.node_;
    if (!w->ready.load(std::memory_order_acquire)) w->complete(mayGiveWay);
    const std::size_t n = w->count;
    const std::size_t k = pass(w->data, n, block.get(), mayGiveWay);
    data = atBack ? block.get() + (n + 1 - k) : block.get();
    count = k;
    if (dest && atBack) {
      dest.lo_ = dest.hi_ - k;
    } else if (dest) {
      dest.hi_ = dest.lo_ + k;
    }
    List released = std::move(whole);
    ready.store(true, std::memory_order_release);
  }

  // In order: left, pivot, right, where a join that is not gathered yet is walked
  // through its parts in turn. Parts that no one else can reach are moved, not copied:
  // this join's own (it drops them when done), and, below those, nodes that only their
  // exclusively reached parent refers to. A shared join that is not gathered is locked
  // while its parts are in use, and copied from. Parts met on the way are found already:
  // a join finds its parts when it is made, for its size.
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
        runs.push_back({const_cast<T*>(n->data), n->count,
                        kMayMove && item.exclusive && n->ownsElems()});
      } else {
        pushParts(n, item.exclusive);
      }
    }

    std::vector<T> out;
    out.reserve(count);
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
    data = elems.data();
    ready.store(true, std::memory_order_release);
    // No one reads the parts of a gathered join: let them go (they may have been moved
    // from). Their nodes die here, iteratively, unless others still hold them.
    releasedLeft = std::move(left);
    releasedRight = std::move(right);
    pivot.reset();
  }

  std::atomic<std::size_t> refs{1};
  const Kind kind;
  std::size_t count = 0;  // see the invariants for when it may be read
  // A join's parts; empty and unset for other nodes and for a gathered join.
  List left;
  std::optional<T> pivot;
  List right;
  std::vector<T> elems;      // the elements of a plain node or a gathered join
  const T* data = nullptr;   // the elements, wherever they are
  std::atomic<bool> ready{false};
  // A part: the list its pass runs over (until found), the pass, which end of the
  // buffer and of the destination it takes, and the buffer it shares with the other part.
  List whole;
  Pass pass = nullptr;
  bool atBack = false;
  std::shared_ptr<T[]> block;
  // A part's destination (its own range once found), or the range a placed list keeps
  // alive.
  Destination dest;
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
typename List<T>::Destination List<T>::newDestination(std::size_t n) {
  static_assert(kMayHaveParts);
  return Destination(std::shared_ptr<T[]>(new T[n]), 0, n);
}

template <class T>
std::pair<List<T>, List<T>> List<T>::parts(List whole, Pass front, Pass back,
                                           Destination& d) {
  static_assert(kMayHaveParts);
  std::shared_ptr<T[]> block(new T[whole.size() + 1]);
  auto share = [&d] {
    return d.divided_ ? Destination() : Destination(d.buffer_, d.lo_, d.hi_);
  };
  List f, b;
  f.node_ = new Node(List(whole), front, false, block, share());
  b.node_ = new Node(std::move(whole), back, true, std::move(block), share());
  d.divided_ = true;
  return {std::move(f), std::move(b)};
}

template <class T>
typename List<T>::Destination List<T>::takeDestination() {
  if (!node_ || node_->kind != Node::Kind::Part || !unique()) return {};
  node_->elements();
  return std::move(node_->dest);
}

template <class T>
T* List<T>::scratch() {
  if (!node_ || node_->kind != Node::Kind::Part || !unique()) return nullptr;
  return const_cast<T*>(node_->elements());
}

template <class T>
List<T> List<T>::placed(Destination d) {
  List l;
  if (d.size() > 0) l.node_ = new Node(std::move(d));
  return l;
}

template <class T>
bool List<T>::placedAt(const T* at, std::size_t n) const {
  if (n == 0) return true;
  return node_->kind == Node::Kind::Placed && node_->data == at && node_->count == n;
}

template <class T>
List<T> List<T>::joinAt(Destination d, List l, T p, List r) {
  const std::size_t s = l.size(), g = r.size();
  if (d && s + 1 + g == d.size() && l.placedAt(d.begin(), s) &&
      r.placedAt(d.begin() + s + 1, g)) {
    // The position between them belongs to no part: it is ours.
    d.begin()[s] = std::move(p);
    return placed(std::move(d));
  }
  return join(std::move(l), std::move(p), std::move(r));
}

template <class T>
void List<T>::release(Node* n) {
  if (!n || n->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The parts of a dying join or part may die with it: collect them instead of
  // recursing.
  Node* dying = n;
  while (dying) {
    Node* d = dying;
    dying = d->nextDying;
    for (List* part : {&d->left, &d->right, &d->whole}) {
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
