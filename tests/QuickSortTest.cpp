// quickSort: the fixed algorithm (first-element pivot, two passes, equal elements in
// reverse input order) on both of its internal paths (elements moved by value, and
// pointers for element types that are expensive to copy), and List sharing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "src/Integer.h"
#include "src/List.h"
#include "src/QuickSortS.h"

namespace {

using app::Integer;
using app::List;
using app::quickSort;

// Comparisons made through the two operators the sorts may use.
struct Counts {
  std::uint64_t lessEqual = 0;
  std::uint64_t greater = 0;
};
Counts counts;

// An element with a key that orders it and a tag that tells equal keys apart. Only <=
// and > are defined, so a sort that used anything else would not compile. Trivially
// copyable, so the sort moves it by value.
struct Tagged {
  int key;
  int tag;
  friend bool operator<=(const Tagged& a, const Tagged& b) {
    ++counts.lessEqual;
    return a.key <= b.key;
  }
  friend bool operator>(const Tagged& a, const Tagged& b) {
    ++counts.greater;
    return a.key > b.key;
  }
  friend bool operator==(const Tagged& a, const Tagged& b) {
    return a.key == b.key && a.tag == b.tag;
  }
};
static_assert(app::detail::kSortByValue<Tagged>);

// The same, expensive to copy, so the sort works on pointers to it.
struct HeavyTagged {
  int key;
  std::string tag;
  friend bool operator<=(const HeavyTagged& a, const HeavyTagged& b) {
    ++counts.lessEqual;
    return a.key <= b.key;
  }
  friend bool operator>(const HeavyTagged& a, const HeavyTagged& b) {
    ++counts.greater;
    return a.key > b.key;
  }
  friend bool operator==(const HeavyTagged& a, const HeavyTagged& b) {
    return a.key == b.key && a.tag == b.tag;
  }
};
static_assert(!app::detail::kSortByValue<HeavyTagged>);

// The algorithm as written, on plain vectors: the oracle for results and comparisons.
template <class T>
std::vector<T> model(const std::vector<T>& xs, std::size_t depth, std::size_t& maxDepth) {
  maxDepth = std::max(maxDepth, depth);
  if (xs.empty()) return {};
  const T& p = xs[0];
  std::vector<T> smaller, greater;
  for (std::size_t i = 1; i < xs.size(); ++i) {
    if (xs[i] <= p) smaller.push_back(xs[i]);
  }
  for (std::size_t i = 1; i < xs.size(); ++i) {
    if (xs[i] > p) greater.push_back(xs[i]);
  }
  std::vector<T> out = model(smaller, depth + 1, maxDepth);
  out.push_back(p);
  for (const T& y : model(greater, depth + 1, maxDepth)) out.push_back(y);
  return out;
}

template <class T>
std::vector<T> elems(const List<T>& l) {
  return std::vector<T>(l.begin(), l.end());
}

template <class T>
T make(int key, int tag);
template <>
Tagged make<Tagged>(int key, int tag) {
  return {key, tag};
}
template <>
HeavyTagged make<HeavyTagged>(int key, int tag) {
  return {key, "tag number " + std::to_string(tag) + " with room to spill onto the heap"};
}

template <class T>
std::vector<T> fromKeys(const std::vector<int>& keys) {
  std::vector<T> v;
  for (std::size_t i = 0; i < keys.size(); ++i) v.push_back(make<T>(keys[i], static_cast<int>(i)));
  return v;
}

template <class T>
class QuickSortPaths : public ::testing::Test {};
using ElementTypes = ::testing::Types<Tagged, HeavyTagged>;
TYPED_TEST_SUITE(QuickSortPaths, ElementTypes);

// Same elements, same order of equal keys, same number of comparisons of each kind as
// the algorithm as written; the input list is left as it was.
TYPED_TEST(QuickSortPaths, AgreesWithTheAlgorithmAsWritten) {
  std::mt19937 rng(12345);
  std::vector<std::vector<int>> inputs = {
      {},
      {7},
      {2, 9, 5, 7, 1, 3, 4, 8, 6},
      {3, 1, 3},
      {5, 5, 5, 5, 5},
      {1, 2, 3, 4, 5, 6},
      {6, 5, 4, 3, 2, 1},
      {-3, 0, -3, 2, -1, 0},
  };
  for (std::size_t n : {50, 4095, 4096, 4097, 10000, 30000}) {
    std::vector<int> keys(n);
    for (int& k : keys) k = static_cast<int>(rng() % (n / 3 + 1)) - static_cast<int>(n / 6);
    inputs.push_back(keys);
  }
  for (const auto& keys : inputs) {
    const std::vector<TypeParam> input = fromKeys<TypeParam>(keys);
    std::size_t depth = 0;
    counts = {};
    const std::vector<TypeParam> expected = model(input, 0, depth);
    const Counts modelCounts = counts;

    const List<TypeParam> xs{std::vector<TypeParam>(input)};
    counts = {};
    const List<TypeParam> sorted = quickSort(xs);
    EXPECT_TRUE(elems(sorted) == expected) << "n = " << keys.size();
    EXPECT_EQ(counts.lessEqual, modelCounts.lessEqual) << "n = " << keys.size();
    EXPECT_EQ(counts.greater, modelCounts.greater) << "n = " << keys.size();
    EXPECT_TRUE(elems(xs) == input) << "the shared input list changed";
  }
}

TYPED_TEST(QuickSortPaths, EqualElementsComeOutInReverseInputOrder) {
  const List<TypeParam> sorted = quickSort(List<TypeParam>(fromKeys<TypeParam>({3, 1, 3})));
  const std::vector<TypeParam> expected = {make<TypeParam>(1, 1), make<TypeParam>(3, 2),
                                           make<TypeParam>(3, 0)};
  EXPECT_TRUE(elems(sorted) == expected);
}

// An ascending list recurses once per element (plus the empty greater part at the end);
// it must not be turned into a loop, and a long one must still sort on an ample stack.
TEST(QuickSort, AscendingAndDescendingInputs) {
  for (std::size_t n : {1u, 2u, 1000u, 10000u}) {
    std::vector<std::int64_t> up(n), down(n);
    for (std::size_t i = 0; i < n; ++i) {
      up[i] = static_cast<std::int64_t>(i);
      down[i] = static_cast<std::int64_t>(n - i);
    }
    EXPECT_TRUE(elems(quickSort(List<std::int64_t>(std::vector(up)))) == up);
    std::vector<std::int64_t> downSorted = down;
    std::sort(downSorted.begin(), downSorted.end());
    EXPECT_TRUE(elems(quickSort(List<std::int64_t>(std::move(down)))) == downSorted);
  }
}

TEST(QuickSort, RandomIntegersAgreeWithStdSort) {
  std::mt19937_64 rng(7);
  for (std::size_t n : {100u, 100000u}) {
    std::vector<std::int64_t> v(n);
    for (auto& x : v) x = static_cast<std::int64_t>(rng());
    std::vector<Integer> big;
    for (auto x : v) big.emplace_back(Integer(static_cast<long>(x)) * Integer("1000000000007"));
    const List<Integer> bigList{std::vector<Integer>(big)};
    const List<std::int64_t> list{std::vector<std::int64_t>(v)};
    std::sort(v.begin(), v.end());
    std::sort(big.begin(), big.end());
    EXPECT_TRUE(elems(quickSort(list)) == v);
    EXPECT_TRUE(elems(quickSort(bigList)) == big);
  }
}

TEST(List, CopiesShareTheBufferAndSortingMakesANewList) {
  const List<Integer> a{2, 9, 5};
  const List<Integer> b = a;
  EXPECT_TRUE(a.sharesBufferWith(b));
  EXPECT_FALSE(a.unique());
  const List<Integer> sorted = quickSort(a);
  EXPECT_FALSE(sorted.sharesBufferWith(a));
  EXPECT_EQ(a, (List<Integer>{2, 9, 5}));
  EXPECT_EQ(sorted, (List<Integer>{2, 5, 9}));
  EXPECT_TRUE(List<Integer>().empty());
  EXPECT_EQ(quickSort(List<Integer>()), List<Integer>());
}

TEST(List, TheOnlyHolderGivesUpItsElementsOthersCopy) {
  List<std::string> a{std::string(100, 'a'), std::string(100, 'b')};
  List<std::string> b = a;
  std::vector<std::string> fromShared = std::move(b).takeElements();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(fromShared, elems(a));  // copied: `a` still has them
  EXPECT_TRUE(a.unique());
  const std::string* first = &a.front();
  const char* chars = first->data();
  std::vector<std::string> fromUnique = std::move(a).takeElements();
  EXPECT_EQ(fromUnique[0].data(), chars);  // moved, not copied
}

}  // namespace
