// Test helpers for the sorts: elements that count their comparisons and carry a tag that
// tells equal keys apart, and the sorting algorithm as written, on plain vectors, as the
// oracle for results, comparison counts and the shape of the recursion.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "src/List.h"

namespace sortmodel {

// Comparisons made through the two operators the sorts may use. Atomic: the threaded
// sort compares on several workers at once.
struct Counts {
  std::atomic<std::uint64_t> lessEqual{0};
  std::atomic<std::uint64_t> greater{0};
  void reset() {
    lessEqual = 0;
    greater = 0;
  }
};
inline Counts counts;

// Only <= and > order these, so a sort that used anything else would not compile.
// Trivially copyable: the sort moves it by value.
struct Tagged {
  int key;
  int tag;
  friend bool operator<=(const Tagged& a, const Tagged& b) {
    counts.lessEqual.fetch_add(1, std::memory_order_relaxed);
    return a.key <= b.key;
  }
  friend bool operator>(const Tagged& a, const Tagged& b) {
    counts.greater.fetch_add(1, std::memory_order_relaxed);
    return a.key > b.key;
  }
  friend bool operator==(const Tagged& a, const Tagged& b) {
    return a.key == b.key && a.tag == b.tag;
  }
};

// The same, expensive to copy: the sort works on pointers to it.
struct HeavyTagged {
  int key;
  std::string tag;
  friend bool operator<=(const HeavyTagged& a, const HeavyTagged& b) {
    counts.lessEqual.fetch_add(1, std::memory_order_relaxed);
    return a.key <= b.key;
  }
  friend bool operator>(const HeavyTagged& a, const HeavyTagged& b) {
    counts.greater.fetch_add(1, std::memory_order_relaxed);
    return a.key > b.key;
  }
  friend bool operator==(const HeavyTagged& a, const HeavyTagged& b) {
    return a.key == b.key && a.tag == b.tag;
  }
};

template <class T>
T make(int key, int tag);
template <>
inline Tagged make<Tagged>(int key, int tag) {
  return {key, tag};
}
template <>
inline HeavyTagged make<HeavyTagged>(int key, int tag) {
  return {key, "tag number " + std::to_string(tag) + " with room to spill onto the heap"};
}

// Elements with these keys, tagged by position.
template <class T>
std::vector<T> fromKeys(const std::vector<int>& keys) {
  std::vector<T> v;
  for (std::size_t i = 0; i < keys.size(); ++i) v.push_back(make<T>(keys[i], static_cast<int>(i)));
  return v;
}

// What the algorithm as written does with xs.
template <class T>
struct Outcome {
  std::vector<T> sorted;
  std::size_t maxDepth = 0;                // depth of the deepest call (the first is 0)
  std::vector<std::size_t> nonEmptyCalls;  // per depth: calls that got a non-empty list
};

template <class T>
void run(const std::vector<T>& xs, std::size_t depth, Outcome<T>& o, std::vector<T>& out) {
  o.maxDepth = std::max(o.maxDepth, depth);
  if (xs.empty()) return;
  if (o.nonEmptyCalls.size() <= depth) o.nonEmptyCalls.resize(depth + 1);
  ++o.nonEmptyCalls[depth];
  const T& p = xs[0];
  std::vector<T> smaller, greater;
  for (std::size_t i = 1; i < xs.size(); ++i) {
    if (xs[i] <= p) smaller.push_back(xs[i]);
  }
  for (std::size_t i = 1; i < xs.size(); ++i) {
    if (xs[i] > p) greater.push_back(xs[i]);
  }
  run(smaller, depth + 1, o, out);
  out.push_back(p);
  run(greater, depth + 1, o, out);
}

template <class T>
Outcome<T> model(const std::vector<T>& xs) {
  Outcome<T> o;
  run(xs, 0, o, o.sorted);
  return o;
}

// The tasks the threaded sort forks at `budget`: two per non-empty call at depths
// 0 .. budget - 2 of the recursion.
template <class T>
std::uint64_t expectedForks(const Outcome<T>& o, std::int64_t budget) {
  std::uint64_t forks = 0;
  for (std::int64_t d = 0; d <= budget - 2 && d < static_cast<std::int64_t>(o.nonEmptyCalls.size());
       ++d) {
    forks += 2 * o.nonEmptyCalls[static_cast<std::size_t>(d)];
  }
  return forks;
}

template <class T>
std::vector<T> elems(const app::List<T>& l) {
  return std::vector<T>(l.begin(), l.end());
}

}  // namespace sortmodel
