// quickSort: the fixed algorithm (first-element pivot, two passes, equal elements in
// reverse input order) on both of its internal paths (elements moved by value, and
// pointers for element types that are expensive to copy), and List sharing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/Failure.h"
#include "runtime/sched/Scheduler.h"
#include "runtime/sched/Slot.h"
#include "src/Integer.h"
#include "src/List.h"
#include "src/QuickSortS.h"
#include "src/QuickSortT.h"
#include "tests/program/SortModel.h"
#include "tests/support/SchedulerFixture.h"

namespace {

using app::Integer;
using app::List;
using app::quickSort;
using sortmodel::counts;
using sortmodel::elems;
using sortmodel::fromKeys;
using sortmodel::HeavyTagged;
using sortmodel::make;
using sortmodel::Tagged;

static_assert(app::detail::kSortByValue<Tagged>);
static_assert(!app::detail::kSortByValue<HeavyTagged>);
static_assert(!app::detail::kSortByValue<Integer>);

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
  // Around the length at which the passes stop at a switch point.
  for (std::size_t n : {50, 4095, 4096, 4097, 10000, 30000}) {
    std::vector<int> keys(n);
    for (int& k : keys) k = static_cast<int>(rng() % (n / 3 + 1)) - static_cast<int>(n / 6);
    inputs.push_back(keys);
  }
  for (const auto& keys : inputs) {
    const std::vector<TypeParam> input = fromKeys<TypeParam>(keys);
    counts.reset();
    const std::vector<TypeParam> expected = sortmodel::model(input).sorted;
    const std::uint64_t lessEqual = counts.lessEqual, greater = counts.greater;

    const List<TypeParam> xs{std::vector<TypeParam>(input)};
    counts.reset();
    const List<TypeParam> sorted = quickSort(xs);
    EXPECT_TRUE(elems(sorted) == expected) << "n = " << keys.size();
    EXPECT_EQ(counts.lessEqual, lessEqual) << "n = " << keys.size();
    EXPECT_EQ(counts.greater, greater) << "n = " << keys.size();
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

// Inside a task the recursion is bounded by the task's maximum stack: a deep one ends in
// StackOverflow at a switch point, never in a crash, and leaves the input untouched.
TEST(QuickSort, DeepRecursionInATaskEndsInStackOverflow) {
  std::vector<Integer> up;
  for (int i = 0; i < 20000; ++i) up.emplace_back(i);
  const List<Integer> xs{std::vector<Integer>(up)};
  bool overflowed = false;
  testsupport::runInScheduler(
      [&] {
        try {
          quickSort(xs);
        } catch (const rt::StackOverflow&) {
          overflowed = true;
        }
        // The task goes on and can still sort what fits.
        EXPECT_EQ(quickSort(List<Integer>{3, 1, 2}), (List<Integer>{1, 2, 3}));
      },
      1, [](rt::SchedulerConfig& s) { s.maxStackBytes = 64 * 1024; });
  EXPECT_TRUE(overflowed);
  EXPECT_TRUE(elems(xs) == up);
}

// A long sort on one worker gives way when its time slice ends: another task gets to run
// (and the main task to see its signal) while the sort is still going.
TEST(QuickSort, ALongSortGivesWayToOtherTasks) {
  std::mt19937_64 rng(3);
  std::vector<std::int64_t> v(2000000);
  for (auto& x : v) x = static_cast<std::int64_t>(rng());
  testsupport::runInScheduler([&] {
    std::atomic<bool> sorted{false};
    const auto tick = rt::newEmptySlot<int>();
    rt::forkTask([&] {
      quickSort(List<std::int64_t>(std::vector(v)));
      sorted = true;
    });
    rt::forkTask([tick] { rt::putSlot(tick, 1); });
    rt::takeSlot(tick);
    EXPECT_FALSE(sorted) << "the other task ran only after the sort";
    while (!sorted) rt::yieldTask();
  });
}

TEST(List, CopiesShareTheBufferAndSortingMakesANewList) {
  const List<Integer> a{2, 9, 5};
  const List<Integer> b = a;
  EXPECT_TRUE(a.sharesStorageWith(b));
  EXPECT_FALSE(a.unique());
  const List<Integer> sorted = quickSort(a);
  EXPECT_FALSE(sorted.sharesStorageWith(a));
  EXPECT_EQ(a, (List<Integer>{2, 9, 5}));
  EXPECT_EQ(sorted, (List<Integer>{2, 5, 9}));
  EXPECT_TRUE(List<Integer>().empty());
  EXPECT_EQ(quickSort(List<Integer>()), List<Integer>());
}

std::vector<int> iota(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

// Joins short and long (gathered on first use), nested, and sharing parts with other
// lists and with each other.
TEST(List, JoinsGiveLeftPivotRight) {
  const List<int> a{std::vector<int>(iota(0, 100))};
  const List<int> b{std::vector<int>(iota(101, 300))};
  const List<int> ab = List<int>::join(a, 100, b);
  const List<int> small = List<int>::join(List<int>{1}, 2, List<int>{});
  const List<int> nested = List<int>::join(List<int>::join(List<int>(), -2, ab), 300, ab);
  std::vector<int> expected = iota(-2, -1);
  for (int x : iota(0, 301)) expected.push_back(x);
  for (int x : iota(0, 300)) expected.push_back(x);
  EXPECT_EQ(elems(small), (std::vector<int>{1, 2}));
  EXPECT_EQ(elems(nested), expected);  // gathers ab's parts in place of ab
  EXPECT_EQ(elems(ab), iota(0, 300));
  EXPECT_EQ(elems(nested), expected);  // the second look uses the gathered elements
  EXPECT_EQ(elems(a), iota(0, 100));
  EXPECT_EQ(ab.size(), 300u);
  EXPECT_EQ(nested.size(), 602u);
}

TEST(List, ManyThreadsGatherOneJoinAtOnce) {
  for (int round = 0; round < 20; ++round) {
    const List<int> left{std::vector<int>(iota(0, 5000))};
    const List<int> joined = List<int>::join(List<int>::join(left, 5000, left), -1, left);
    std::vector<std::thread> readers;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([joined, &good] {
        const List<int> mine = joined;
        long sum = 0;
        for (int x : mine) sum += x;
        if (sum == 3 * (4999L * 5000 / 2) + 5000 - 1) ++good;
      });
    }
    for (auto& r : readers) r.join();
    EXPECT_EQ(good, 4);
  }
}

// Parts that only the join can reach are moved into it; parts held elsewhere are copied
// and stay as they were.
TEST(List, GatheringMovesWhatOnlyTheJoinCanReach) {
  const std::string longA(100, 'a'), longB(100, 'b');
  List<std::string> onlyHere{std::vector<std::string>(70, longA)};
  const char* movedChars = onlyHere.front().data();
  const List<std::string> heldElsewhere{std::vector<std::string>(70, longB)};
  const List<std::string> joined = List<std::string>::join(std::move(onlyHere), "p", heldElsewhere);
  const List<std::string> alsoJoined = joined;  // the join itself is shared
  EXPECT_EQ(joined.size(), 141u);
  EXPECT_EQ(joined.front().data(), movedChars);
  EXPECT_NE(joined[71].data(), heldElsewhere.front().data());
  EXPECT_EQ(elems(heldElsewhere), std::vector<std::string>(70, longB));
  EXPECT_EQ(alsoJoined[140], longB);
}

// An element whose copy fails on demand.
struct Fragile {
  static inline int copiesLeft = -1;  // -1: never fail
  int value = 0;
  explicit Fragile(int v) : value(v) {}
  Fragile(const Fragile& o) : value(o.value) {
    if (copiesLeft == 0) throw std::runtime_error("copy failed");
    if (copiesLeft > 0) --copiesLeft;
  }
  Fragile(Fragile&& o) noexcept : value(o.value) { o.value = -1; }
  Fragile& operator=(Fragile&& o) noexcept {
    value = o.value;
    o.value = -1;
    return *this;
  }
};

TEST(List, AFailedGatheringLosesNothing) {
  std::vector<Fragile> left, right;
  for (int i = 0; i < 100; ++i) left.emplace_back(i);
  for (int i = 101; i < 200; ++i) right.emplace_back(i);
  const List<Fragile> shared{std::move(right)};
  // The left part is moved in first, then copying the shared right part fails.
  const List<Fragile> joined =
      List<Fragile>::join(List<Fragile>(std::move(left)), Fragile(100), shared);
  Fragile::copiesLeft = 50;
  EXPECT_THROW(joined.begin(), std::runtime_error);
  Fragile::copiesLeft = -1;
  ASSERT_EQ(joined.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(joined[static_cast<std::size_t>(i)].value, i);
}

// Several threads gather joins that share a join nobody has gathered yet.
TEST(List, ConcurrentGatheringsShareUngatheredParts) {
  for (int round = 0; round < 20; ++round) {
    const List<int> common = List<int>::join(List<int>{std::vector<int>(iota(0, 500))}, 500,
                                             List<int>{std::vector<int>(iota(501, 1000))});
    std::vector<List<int>> joins;
    for (int t = 0; t < 4; ++t) {
      joins.push_back(List<int>::join(common, 1000 + t, List<int>{std::vector<int>(100, t)}));
    }
    std::vector<std::thread> readers;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&joins, &good, t] {
        const List<int>& mine = joins[static_cast<std::size_t>(t)];
        std::vector<int> expected = iota(0, 1000);
        expected.push_back(1000 + t);
        expected.insert(expected.end(), 100, t);
        if (elems(mine) == expected) ++good;
      });
    }
    for (auto& r : readers) r.join();
    EXPECT_EQ(good, 4);
    EXPECT_EQ(elems(common), iota(0, 1000));
  }
}

// A chain of joins deeper than any stack could recurse: gathering and dying walk it.
TEST(List, DeepChainsOfJoinsNeedNoStack) {
  const int depth = 300000;
  List<int> chain;
  for (int i = 0; i < depth; ++i) chain = List<int>::join(std::move(chain), i, List<int>());
  EXPECT_EQ(chain.size(), static_cast<std::size_t>(depth));
  EXPECT_EQ(chain[depth - 1], depth - 1);
  EXPECT_EQ(chain[0], 0);
  List<int> rightChain;
  for (int i = 0; i < depth; ++i)
    rightChain = List<int>::join(List<int>(), i, std::move(rightChain));
  EXPECT_EQ(rightChain.front(), depth - 1);
  chain = List<int>();
  rightChain = List<int>();
  EXPECT_TRUE(chain.empty());
}

TEST(List, TheOnlyHolderGivesUpItsElementsOthersCopy) {
  List<std::string> a{std::string(100, 'a'), std::string(100, 'b')};
  List<std::string> b = a;
  std::vector<std::string> fromShared = std::move(b).takeElements();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(fromShared, elems(a));  // copied: `a` still has them
  EXPECT_TRUE(a.unique());
  const char* chars = a.front().data();
  std::vector<std::string> fromUnique = std::move(a).takeElements();
  EXPECT_EQ(fromUnique[0].data(), chars);  // moved, not copied

  // A join is gathered first; its parts stay as they were.
  List<std::string> part{std::string(100, 'c')};
  List<std::string> joined = List<std::string>::join(part, std::string(100, 'd'), part);
  std::vector<std::string> both;
  for (int i = 0; i < 40; ++i) {
    joined = List<std::string>::join(std::move(joined), "e", List<std::string>());
  }
  both = std::move(joined).takeElements();
  EXPECT_EQ(both.size(), 43u);
  EXPECT_EQ(both[2], std::string(100, 'c'));
  EXPECT_EQ(part.front(), std::string(100, 'c'));
}

// The threaded sort's parts of a list: each found by its own pass when first needed (one
// comparison per element, never again), both into one buffer; the only holder of a part
// gets its place among the sorted elements, and two parts placed side by side join
// around the position left between them, with no copy.
TEST(List, PartsAreFoundOnFirstUseAndJoinInPlace) {
  using L = List<Tagged>;
  const L whole{fromKeys<Tagged>({5, 8, 1, 9, 5, 2, 7, 3, 6, 4})};
  L::Destination place = L::newDestination(whole.size());
  counts.reset();
  auto parts = L::parts(whole, &app::detail::passSmaller<Tagged>,
                        &app::detail::passGreater<Tagged>, place);
  L smaller = std::move(parts.first), greater = std::move(parts.second);
  EXPECT_EQ(counts.lessEqual + counts.greater, 0u) << "a part was found before it was needed";
  EXPECT_EQ(smaller.size(), 5u);
  EXPECT_EQ(counts.lessEqual, 9u);
  EXPECT_EQ(counts.greater, 0u);
  EXPECT_TRUE(elems(greater) == (std::vector<Tagged>{{8, 1}, {9, 3}, {7, 6}, {6, 8}}));
  EXPECT_TRUE(elems(smaller) == (std::vector<Tagged>{{1, 2}, {5, 4}, {2, 5}, {3, 7}, {4, 9}}));
  EXPECT_EQ(counts.lessEqual, 9u);
  EXPECT_EQ(counts.greater, 9u);
  EXPECT_TRUE(elems(whole) == fromKeys<Tagged>({5, 8, 1, 9, 5, 2, 7, 3, 6, 4}));

  // Shared, a part gives no place; its only holder gets it once.
  L alsoSmaller = smaller;
  EXPECT_FALSE(smaller.takeDestination());
  alsoSmaller = L();
  L::Destination left = smaller.takeDestination();
  L::Destination right = greater.takeDestination();
  ASSERT_TRUE(left && right);
  EXPECT_FALSE(smaller.takeDestination());
  EXPECT_EQ(left.begin(), place.begin());
  EXPECT_EQ(left.size(), 5u);
  EXPECT_EQ(right.begin(), place.begin() + 6);
  EXPECT_EQ(right.size(), 4u);

  // A destination is divided once only.
  auto again = L::parts(whole, &app::detail::passSmaller<Tagged>,
                        &app::detail::passGreater<Tagged>, place);
  EXPECT_FALSE(again.first.takeDestination());
  EXPECT_FALSE(again.second.takeDestination());

  // Sort each part into its place, as the sort's last level does, then join.
  auto sortInto = [](L part, L::Destination d) {
    std::vector<Tagged> v = elems(part);
    std::stable_sort(v.begin(), v.end(),
                     [](const Tagged& a, const Tagged& b) { return a.key < b.key; });
    std::copy(v.begin(), v.end(), d.begin());
    return L::placed(std::move(d));
  };
  const L l = sortInto(std::move(smaller), std::move(left));
  const L r = sortInto(std::move(greater), std::move(right));
  const L joined = L::joinAt(std::move(place), l, whole.front(), r);
  std::vector<int> keys;
  for (const Tagged& t : joined) keys.push_back(t.key);
  EXPECT_EQ(keys, (std::vector<int>{1, 2, 3, 4, 5, 5, 6, 7, 8, 9}));
  EXPECT_EQ(joined.begin(), l.begin()) << "the join copied its parts";
  EXPECT_EQ(joined.begin() + 6, r.begin());
  EXPECT_TRUE(joined[5] == (Tagged{5, 0}));
}

// A join whose parts are not placed around one free position of its destination is an
// ordinary join; parts and places of one element and of nothing work the same way.
TEST(List, JoinAtFallsBackUnlessThePartsAreInPlace) {
  using L = List<int>;
  struct Split {
    L::Destination place;
    L smaller, greater;
  };
  auto split = [](L whole) {
    Split s{L::newDestination(whole.size()), {}, {}};
    auto parts = L::parts(whole, &app::detail::passSmaller<int>,
                          &app::detail::passGreater<int>, s.place);
    s.smaller = std::move(parts.first);
    s.greater = std::move(parts.second);
    return s;
  };
  {  // nothing on either side
    Split s = split(L(std::vector<int>{7}));
    EXPECT_TRUE(s.smaller.empty());
    EXPECT_TRUE(s.greater.empty());
    EXPECT_EQ(s.smaller.takeDestination().size(), 0u);
    EXPECT_EQ(elems(L::joinAt(std::move(s.place), L(), 7, L())), (std::vector<int>{7}));
  }
  {  // a part that was not placed: copied
    Split s = split(L(iota(0, 200)));
    const L joined = L::joinAt(std::move(s.place), L(std::vector<int>{-1}), 0, s.greater);
    EXPECT_EQ(elems(joined), iota(-1, 200));
  }
  {  // parts placed, but not in their order
    Split s = split(L(std::vector<int>{50, 10, 90, 20, 80}));
    L::Destination ls = s.smaller.takeDestination();
    L::Destination gs = s.greater.takeDestination();
    std::copy(s.smaller.begin(), s.smaller.end(), ls.begin());
    std::copy(s.greater.begin(), s.greater.end(), gs.begin());
    const L left = L::placed(std::move(ls));
    const L right = L::placed(std::move(gs));
    const L swapped = L::joinAt(std::move(s.place), right, 50, left);
    EXPECT_EQ(elems(swapped), (std::vector<int>{90, 80, 50, 10, 20}));
    EXPECT_EQ(elems(left), (std::vector<int>{10, 20}));
    EXPECT_EQ(elems(right), (std::vector<int>{90, 80}));
  }
}

// Parts that several threads need at once are each found once, under their lock.
TEST(List, SharedPartsAreFoundOnce) {
  using L = List<Tagged>;
  std::vector<int> keys = iota(0, 3000);
  std::reverse(keys.begin() + 1, keys.end());
  keys[0] = 1500;  // then 2999, 2998, ..., 1
  for (int round = 0; round < 20; ++round) {
    const L whole{fromKeys<Tagged>(keys)};
    L::Destination d = L::newDestination(whole.size());
    counts.reset();
    auto parts = L::parts(whole, &app::detail::passSmaller<Tagged>,
                          &app::detail::passGreater<Tagged>, d);
    const L smaller = std::move(parts.first), greater = std::move(parts.second);
    std::vector<std::thread> readers;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&smaller, &greater, &good, t] {
        const L mine = t % 2 ? greater : smaller;
        const bool ok = t % 2 ? mine.size() == 1499 && mine[0].key == 2999 && mine[1498].key == 1501
                              : mine.size() == 1500 && mine[0].key == 1500 && mine[1499].key == 1;
        if (ok) ++good;
      });
    }
    for (auto& r : readers) r.join();
    EXPECT_EQ(good, 4);
    EXPECT_EQ(counts.lessEqual, 2999u);
    EXPECT_EQ(counts.greater, 2999u);
  }
}

}  // namespace
