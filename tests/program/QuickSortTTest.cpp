// quickSortT: results, forks and slot states for every budget, on 1, 2 and 8 workers.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <vector>

#include "runtime/sched/Counters.h"
#include "runtime/sched/Scheduler.h"
#include "runtime/sched/Slot.h"
#include "src/Integer.h"
#include "src/List.h"
#include "src/QuickSortS.h"
#include "src/QuickSortT.h"
#include "tests/program/SortModel.h"
#include "tests/support/SchedulerFixture.h"

namespace {

using app::Int;
using app::Integer;
using app::List;
using sortmodel::counts;
using sortmodel::elems;
using sortmodel::fromKeys;
using sortmodel::make;
using sortmodel::Tagged;

struct Sorted {
  List<Tagged> list;
  std::uint64_t forks = 0;
};

// Runs quickSortT(listSlot, doneSlot, budget) on the calling task, as the driver does,
// and checks what the driver relies on: on return the completion slot holds 0 and the
// list slot holds the result, so neither the take nor the read waits.
template <class T>
List<T> sortThreaded(const List<T>& xs, Int budget, std::uint64_t& forks) {
  const rt::Slot<List<T>> listSlot = rt::newEmptySlot<List<T>>();
  rt::putSlot(listSlot, xs);
  const rt::Slot<Int> doneSlot = rt::newEmptySlot<Int>();
  const std::uint64_t before = rt::schedulerStats().tasksForked;
  app::quickSortT(listSlot, doneSlot, budget);
  forks = rt::schedulerStats().tasksForked - before;
  const std::uint64_t waitsBefore = rt::schedulerStats().slotWaits;
  EXPECT_EQ(rt::takeSlot(doneSlot), 0);
  List<T> result = rt::readSlot(listSlot);
  EXPECT_EQ(rt::schedulerStats().slotWaits, waitsBefore) << "a slot was not full on return";
  return result;
}

class QuickSortT : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Workers, QuickSortT, ::testing::Values(1, 2, 8));

TEST_P(QuickSortT, TheProgramsListAtEveryBudget) {
  struct Case {
    Int budget;
    std::uint64_t forks;
  } cases[] = {{INT_MIN, 0}, {-5, 0}, {0, 0},  {1, 0},  {2, 2},   {3, 6},
               {4, 8},       {5, 12}, {6, 18}, {7, 18}, {10, 18}, {INT_MAX, 18}};
  testsupport::runInScheduler(
      [&] {
        for (const Case& c : cases) {
          std::uint64_t forks = 0;
          const List<Integer> sorted =
              sortThreaded(List<Integer>{2, 9, 5, 7, 1, 3, 4, 8, 6}, c.budget, forks);
          EXPECT_EQ(sorted, (List<Integer>{1, 2, 3, 4, 5, 6, 7, 8, 9})) << "budget " << c.budget;
          EXPECT_EQ(forks, c.forks) << "budget " << c.budget;
        }
      },
      GetParam());
}

TEST_P(QuickSortT, SmallListsAndEqualElements) {
  struct Case {
    std::vector<int> keys;
    Int budget;
    std::vector<Tagged> sorted;
    std::uint64_t forks;
  } cases[] = {
      {{}, 1, {}, 0},
      {{}, 2, {}, 0},
      {{}, INT_MAX, {}, 0},
      {{4}, 1, {{4, 0}}, 0},
      {{4}, 2, {{4, 0}}, 2},  // both children get an empty list
      {{4}, 3, {{4, 0}}, 2},
      {{1, 2, 3}, 10, {{1, 0}, {2, 1}, {3, 2}}, 6},  // a chain of empty smaller parts
      {{3, 1, 3}, 1, {{1, 1}, {3, 2}, {3, 0}}, 0},
      {{3, 1, 3}, 5, {{1, 1}, {3, 2}, {3, 0}}, 6},
  };
  testsupport::runInScheduler(
      [&] {
        for (const Case& c : cases) {
          std::uint64_t forks = 0;
          const List<Tagged> sorted =
              sortThreaded(List<Tagged>(fromKeys<Tagged>(c.keys)), c.budget, forks);
          EXPECT_TRUE(elems(sorted) == c.sorted) << c.keys.size() << " keys, budget " << c.budget;
          EXPECT_EQ(forks, c.forks) << c.keys.size() << " keys, budget " << c.budget;
        }
      },
      GetParam());
}

// Random lists with many equal keys: the result is quickSort's, element for element
// (tags included), made with as many comparisons of each kind; the forks are two per
// non-empty call above the last level.
TEST_P(QuickSortT, AgreesWithTheAlgorithmAsWrittenAtEveryBudget) {
  std::mt19937 rng(99);
  std::vector<std::vector<int>> inputs;
  for (std::size_t n : {10, 300, 20000}) {
    std::vector<int> keys(n);
    for (int& k : keys) k = static_cast<int>(rng() % (n / 2 + 1));
    inputs.push_back(keys);
  }
  testsupport::runInScheduler(
      [&] {
        for (const auto& keys : inputs) {
          const std::vector<Tagged> input = fromKeys<Tagged>(keys);
          counts.reset();
          const sortmodel::Outcome<Tagged> expected = sortmodel::model(input);
          const std::uint64_t lessEqual = counts.lessEqual, greater = counts.greater;
          const List<Tagged> xs{std::vector<Tagged>(input)};
          for (Int budget : {1, 2, 3, 5, 8, 11}) {
            std::uint64_t forks = 0;
            counts.reset();
            const List<Tagged> sorted = sortThreaded(xs, budget, forks);
            EXPECT_TRUE(elems(sorted) == expected.sorted)
                << keys.size() << " keys, budget " << budget;
            EXPECT_EQ(counts.lessEqual, lessEqual) << keys.size() << " keys, budget " << budget;
            EXPECT_EQ(counts.greater, greater) << keys.size() << " keys, budget " << budget;
            EXPECT_EQ(forks, sortmodel::expectedForks(expected, budget))
                << keys.size() << " keys, budget " << budget;
          }
          EXPECT_TRUE(elems(xs) == input) << "the input list changed";
        }
      },
      GetParam());
}

// A sorted list stays as it was put, whatever is done with it afterwards: sorted again
// (threaded and not) while it is still held, and while other sorts run.
TEST_P(QuickSortT, ResultsStayAsTheyWerePut) {
  std::mt19937 rng(17);
  std::vector<int> keys(5000);
  for (int& k : keys) k = static_cast<int>(rng() % 700);
  testsupport::runInScheduler(
      [&] {
        std::uint64_t forks = 0;
        const List<Tagged> first = sortThreaded(List<Tagged>(fromKeys<Tagged>(keys)), 9, forks);
        const std::vector<Tagged> asPut = elems(first);
        const List<Tagged> again = sortThreaded(first, 9, forks);
        const List<Tagged> sequential = app::quickSort(first);
        const List<Tagged> other = sortThreaded(List<Tagged>(fromKeys<Tagged>(keys)), 9, forks);
        EXPECT_TRUE(elems(first) == asPut);
        // Already sorted, equal keys come out reversed: the sorts really ran on it.
        EXPECT_TRUE(elems(again) == elems(sequential));
        EXPECT_TRUE(elems(other) == asPut);
      },
      GetParam());
}

// Integer elements on the moving path: a list nobody else holds is taken apart by
// moving; one that is still held elsewhere must come through unchanged.
TEST_P(QuickSortT, IntegerListsHeldElsewhereStayIntact) {
  std::mt19937_64 rng(5);
  std::vector<Integer> input;
  for (int i = 0; i < 5000; ++i) {
    input.emplace_back(Integer(static_cast<long>(rng())) * Integer("18446744073709551629"));
  }
  const List<Integer> expected = app::quickSort(List<Integer>(std::vector<Integer>(input)));
  testsupport::runInScheduler(
      [&] {
        const List<Integer> held{std::vector<Integer>(input)};
        std::uint64_t forks = 0;
        EXPECT_EQ(sortThreaded(held, 6, forks), expected);
        EXPECT_EQ(sortThreaded(List<Integer>(std::vector<Integer>(input)), 6, forks), expected);
        EXPECT_TRUE(elems(held) == input);
      },
      GetParam());
}

}  // namespace
