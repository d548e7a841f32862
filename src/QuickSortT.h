// Module QuickSortT: quickSortT, the threaded quicksort.
//
// One call takes its list from its list slot, and either puts back quickSort of it
// (budget 1 or below) or splits it around its first element, hands each part to a forked
// child through a full slot of its own, waits for both children's completion slots,
// reads both sorted parts and puts their join back. Then it puts 0 into its completion
// slot. The order of the slot operations and forks is part of the behaviour:
//   take; [empty: put [], put 0]
//   split: newFullSlot left, newFullSlot right, newEmptySlot left done, newEmptySlot
//          right done, fork left, fork right, take left done, take right done, read left,
//          read right, put join; put 0
//   else:  put quickSort(xs); put 0
//
// Invariants:
//  - a call signals completion only after its result is in its list slot and after both
//    its children signalled, so a filled completion slot means the whole subtree is done;
//  - a call forks exactly when its list is non-empty and its budget is greater than 1;
//    the budget is only compared with 1 and decremented there, so it never overflows;
//  - the result equals quickSort(xs) for every budget.
// Locking: none of its own; the six slots of a call are its only shared state, and each
// has one producer and one consumer at any moment.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "runtime/sched/Scheduler.h"
#include "runtime/sched/Slot.h"
#include "src/Integer.h"
#include "src/List.h"
#include "src/QuickSortS.h"

namespace app {
namespace detail {

template <class T>
struct Split {
  T pivot;
  List<T> smaller;  // y <= pivot, in input order
  List<T> greater;  // y > pivot, in input order
  // Where the sorted list goes, when the parts were given places there: the call keeps
  // the position between them, for the pivot.
  typename List<T>::Destination place;
};

// Pass one of a split, over a whole list: the elements y after the first with y <= it.
template <class T>
std::size_t passSmaller(const T* whole, std::size_t n, T* out, bool mayGiveWay) {
  const T p = whole[0];
  std::size_t k = 0;
  for (std::size_t i = 1; i < n;) {
    const std::size_t end = std::min(n, i + kSwitchChunk);
    for (; i < end; ++i) {
      // Written whether or not it belongs: the next one overwrites it if not.
      const T y = whole[i];
      out[k] = y;
      k += static_cast<std::size_t>(y <= p);
    }
    if (mayGiveWay && end < n) rt::switchPoint();
  }
  return k;
}

// Pass two: the elements y after the first with y > it, at the end of out[0..n], from the
// back: a write that does not belong lands where the next one goes, or, once all are
// placed, just before them; never before that, where pass one's part may be.
template <class T>
std::size_t passGreater(const T* whole, std::size_t n, T* out, bool mayGiveWay) {
  const T p = whole[0];
  std::size_t j = 0;  // placed so far, at out[n], out[n - 1], ...
  for (std::size_t i = n; i > 1;) {
    const std::size_t stop = i - 1 > kSwitchChunk ? i - kSwitchChunk : 1;
    for (; i > stop; --i) {
      const T y = whole[i - 1];
      out[n - j] = y;
      j += static_cast<std::size_t>(y > p);
    }
    if (mayGiveWay && stop > 1) rt::switchPoint();
  }
  return j;
}

// The two parts of xs around its first element, by two passes with the same comparisons
// as quickSort.
//
// Elements that are cheap to copy: the parts are left for the children to find, each
// child making the pass for its own part (the left one pass one, the right one pass
// two) as it takes it, so the two passes over a list run at once, in the tasks that
// need them, and the call forks at once. Each part is given its place among the sorted
// elements of xs (xs's own place when xs is such a part, else a new buffer): the
// smaller part the first positions, the greater part the last, the pivot the one
// between; a child's sorted list ends there, and the join is that range.
//
// Other elements: pass one records each verdict y <= p, pass two decides y > p and builds
// the greater part; then the smaller part is built from the verdicts. Elements are moved
// out of xs when xs is the only holder of its buffer, and copied otherwise.
template <class T>
Split<T> splitAroundFirst(List<T> xs) {
  if constexpr (kSortByValue<T>) {
    typename List<T>::Destination place = xs.takeDestination();
    if (!place) place = List<T>::newDestination(xs.size());
    T pivot = xs.front();
    auto [smaller, greater] =
        List<T>::parts(std::move(xs), &passSmaller<T>, &passGreater<T>, place);
    return {pivot, std::move(smaller), std::move(greater), std::move(place)};
  } else {
    const std::size_t m = xs.size() - 1;
    const T* rest = xs.begin() + 1;
    const T& p = xs.front();
    std::vector<unsigned char> smallerMark(m);
    std::size_t s = 0;
    for (std::size_t i = 0; i < m; ++i) {
      smallerMark[i] = static_cast<unsigned char>(rest[i] <= p);
      s += smallerMark[i];
      if ((i + 1) % kSwitchChunk == 0) rt::switchPoint();
    }
    std::vector<T> smaller, greater;
    // Moving an element out must wait until pass two has compared it.
    const bool steal = xs.unique();
    T* elems = const_cast<T*>(xs.begin());  // written only when `steal`
    auto give = [steal](T& y) -> T { return steal ? T(std::move(y)) : T(y); };
    smaller.reserve(s);
    greater.reserve(m - s);
    for (std::size_t i = 0; i < m; ++i) {
      if (rest[i] > p) greater.push_back(give(elems[i + 1]));
      if ((i + 1) % kSwitchChunk == 0) rt::switchPoint();
    }
    for (std::size_t i = 0; i < m; ++i) {
      if (smallerMark[i]) smaller.push_back(give(elems[i + 1]));
    }
    T pivot = give(elems[0]);
    return {std::move(pivot), List<T>(std::move(smaller)), List<T>(std::move(greater)), {}};
  }
}

}  // namespace detail

// Sorts the list in `listSlot` (which must be full) into `listSlot`, forking while
// `budget` > 1, then puts 0 into `doneSlot` (which must be empty).
template <class T>
void quickSortT(const rt::Slot<List<T>>& listSlot, const rt::Slot<Int>& doneSlot, Int budget) {
  List<T> xs = rt::takeSlot(listSlot);
  if (xs.empty()) {
    rt::putSlot(listSlot, List<T>());
    rt::putSlot(doneSlot, Int{0});
    return;
  }
  if (budget > 1) {
    detail::Split<T> parts = detail::splitAroundFirst(std::move(xs));
    const rt::Slot<List<T>> left = rt::newFullSlot(std::move(parts.smaller));
    const rt::Slot<List<T>> right = rt::newFullSlot(std::move(parts.greater));
    const rt::Slot<Int> leftDone = rt::newEmptySlot<Int>();
    const rt::Slot<Int> rightDone = rt::newEmptySlot<Int>();
    const Int childBudget = budget - 1;
    rt::forkTask([left, leftDone, childBudget] { quickSortT(left, leftDone, childBudget); });
    rt::forkTask([right, rightDone, childBudget] { quickSortT(right, rightDone, childBudget); });
    rt::takeSlot(leftDone);
    rt::takeSlot(rightDone);
    const List<T> l = rt::readSlot(left);
    const List<T> r = rt::readSlot(right);
    rt::putSlot(listSlot, List<T>::joinAt(std::move(parts.place), l, std::move(parts.pivot), r));
  } else {
    rt::putSlot(listSlot, quickSort(std::move(xs)));
  }
  rt::putSlot(doneSlot, Int{0});
}

}  // namespace app
