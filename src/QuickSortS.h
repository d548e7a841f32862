// Module QuickSortS: quickSort, the sequential quicksort.
//
// The algorithm is fixed: the pivot is the first element; the smaller part is every
// other element y with y <= pivot, the greater part every y with y > pivot, each found by
// its own pass over the rest and kept in input order; the result is the sorted smaller
// part, the pivot, the sorted greater part. Elements that compare equal therefore come
// out in reverse input order, and an ascending input recurses as deep as it is long. The
// recursion is real on purpose: a deep one ends in the runtime's StackOverflow, raised at
// the switch point at the top of every call.
//
// How it is made fast without changing any of that: the elements (or, for types that are
// expensive to copy, pointers to them) sit in one contiguous buffer, and each call
// partitions its span into the same span of a second buffer; the parts are then sorted
// with the two buffers' roles swapped. No call allocates, nothing is copied back, and the
// loops write without branching where the element type allows it.
//
// Invariants of detail::SortCore::sort(data, other, n, toOther):
//  - on entry data[0..n) holds the span's elements; other[0..n) is free;
//  - on return the span's elements are sorted in (toOther ? other : data)[0..n), and the
//    other span is free;
//  - no write ever leaves [0, n) of either span.
// Locking: none; the sort touches only its own buffers and reads the input list.
#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <memory>
#include <vector>

#include "runtime/sched/Scheduler.h"
#include "src/List.h"

namespace app {
namespace detail {

// Elements between two switch points inside a long pass.
inline constexpr std::size_t kSwitchChunk = 4096;

// How far ahead the pointer path fetches the elements it will compare.
inline constexpr std::size_t kPrefetchDistance = 16;

// Whether the sort moves the elements themselves (cheap, branch-free writes) or pointers.
template <class T>
inline constexpr bool kSortByValue =
    std::is_trivially_copyable_v<T>&& std::is_default_constructible_v<T> &&
    sizeof(T) <= 2 * sizeof(void*);

// E is the buffer entry: T itself or const T*. key(e) is the element it stands for.
template <class T, class E>
struct SortCore {
  // Brings the element an entry stands for into the cache a few iterations early: for
  // the pointer path the entries are in sorted order, not in memory order.
  static void prefetch(const E* e, const E* end) {
    if constexpr (!std::is_same_v<E, T>) {
      if (e < end) __builtin_prefetch(*e);
    }
  }

  static const T& key(const E& e) {
    if constexpr (std::is_same_v<E, T>) {
      return e;
    } else {
      return *e;
    }
  }

  // Pass one: in[0..m) with y <= p go to out[0..), in order; returns their count.
  // Every entry is written to out[k] and k advances only when it belongs there, so a
  // stray write lands at a position a later entry or the pivot overwrites (k <= m - 1).
  static std::size_t passSmaller(const E* in, std::size_t m, E* out, const T& p) {
    std::size_t k = 0;
    for (std::size_t i = 0; i < m;) {
      const std::size_t end = std::min(m, i + kSwitchChunk);
      for (; i < end; ++i) {
        prefetch(in + i + kPrefetchDistance, in + m);
        out[k] = in[i];
        k += static_cast<std::size_t>(key(in[i]) <= p);
      }
      if (end < m) rt::switchPoint();
    }
    return k;
  }

  // Pass two: in[0..m) with y > p go to the end of out[0..m], in order. out has one
  // entry more than in (the caller's whole span, pivot place included). The pass runs
  // from the back, so a stray write lands at the next place to fill from the back, or,
  // once all g of them are placed, at out[m - g], the pivot's place; never before it, so
  // the smaller part in front stays intact. Returns their count.
  static std::size_t passGreater(const E* in, std::size_t m, E* out, const T& p) {
    std::size_t j = 0;  // entries placed so far, at out[m], out[m - 1], ...
    for (std::size_t i = m; i > 0;) {
      const std::size_t stop = i > kSwitchChunk ? i - kSwitchChunk : 0;
      for (; i > stop; --i) {
        if (i > kPrefetchDistance) prefetch(in + i - 1 - kPrefetchDistance, in + m);
        const E& e = in[i - 1];
        out[m - j] = e;
        j += static_cast<std::size_t>(key(e) > p);
      }
      if (stop > 0) rt::switchPoint();
    }
    return j;
  }

  static void sort(E* data, E* other, std::size_t n, bool toOther) {
    rt::switchPoint();
    if (n == 0) return;
    // The children use data[] as scratch, the pivot entry included: keep it here.
    const E pivot = data[0];
    const T& p = key(pivot);
    const std::size_t m = n - 1;
    const std::size_t s = passSmaller(data + 1, m, other, p);
    // The greater part fills other[s + 1 .. n); the pivot's place other[s] is written
    // last, after the children are done with both buffers.
    passGreater(data + 1, m, other, p);
    sort(other, data, s, !toOther);
    sort(other + s + 1, data + s + 1, m - s, !toOther);
    (toOther ? other : data)[s] = pivot;
  }
};

}  // namespace detail

// The elements of xs in ascending order, by the algorithm described above.
template <class T>
List<T> quickSort(List<T> xs) {
  const std::size_t n = xs.size();
  if (n == 0) return {};
  if constexpr (detail::kSortByValue<T>) {
    // A part of the threaded sort that only we hold has its place among the sorted
    // elements: it is sorted straight into it, its own buffer serving as scratch.
    if (typename List<T>::Destination place = xs.takeDestination()) {
      detail::SortCore<T, T>::sort(xs.scratch(), place.begin(), n, true);
      return List<T>::placed(std::move(place));
    }
    std::vector<T> data = std::move(xs).takeElements();
    // Scratch space, left uninitialised: every slot is written before it is read.
    std::unique_ptr<T[]> other(new T[n]);
    detail::SortCore<T, T>::sort(data.data(), other.get(), n, false);
    return List<T>(std::move(data));
  } else {
    std::vector<const T*> data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = &xs[i];
    std::unique_ptr<const T*[]> other(new const T*[n]);
    detail::SortCore<T, const T*>::sort(data.data(), other.get(), n, false);
    std::vector<T> out;
    out.reserve(n);
    if (xs.unique()) {
      // Nobody else can see these elements any more, so they may be moved out.
      for (const T* e : data) out.push_back(std::move(*const_cast<T*>(e)));
    } else {
      for (const T* e : data) out.push_back(*e);
    }
    return List<T>(std::move(out));
  }
}

}  // namespace app
