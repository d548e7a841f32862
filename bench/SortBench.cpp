// The threaded sort on a big list: quickSortT at budget 12 on one worker and on N, beside
// the sequential quickSort and std::sort of the same list. Two element types: 64-bit
// integers, and the same values as Integer (the program's element type). The list is
// 1,000,000 values drawn with a fixed seed, so every run sorts the same input; each
// iteration gets its own copy, made with the clock stopped.
//
// Rows: parsort_<type>/slot/workers:W, parsort_<type>/quickSort, parsort_<type>/std_sort.
// bench/compare derives the parallel speedup (workers:1 over workers:N).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "bench/RuntimeBenchSupport.h"
#include "src/Integer.h"
#include "src/List.h"
#include "src/QuickSortS.h"
#include "src/QuickSortT.h"

namespace {

constexpr std::size_t kElements = 1000000;
constexpr app::Int kBudget = 12;
constexpr std::uint64_t kSeed = 20261214;

const std::vector<std::int64_t>& randomValues() {
  static const std::vector<std::int64_t> values = [] {
    std::mt19937_64 gen(kSeed);
    std::vector<std::int64_t> v(kElements);
    for (auto& x : v) x = static_cast<std::int64_t>(gen());
    return v;
  }();
  return values;
}

template <class T>
T element(std::int64_t v) {
  if constexpr (std::is_same_v<T, app::Integer>) {
    // mpz_class has no constructor from a 64-bit value on every platform: build it from
    // the two halves.
    const bool negative = v < 0;
    const std::uint64_t m =
        negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    app::Integer r = static_cast<unsigned long>(m >> 32);
    r <<= 32;
    r += static_cast<unsigned long>(m & 0xFFFFFFFFu);
    return negative ? app::Integer(-r) : r;
  } else {
    return v;
  }
}

template <class T>
const std::vector<T>& input() {
  static const std::vector<T> values = [] {
    std::vector<T> out;
    out.reserve(kElements);
    for (std::int64_t v : randomValues()) out.push_back(element<T>(v));
    return out;
  }();
  return values;
}

// A fresh list of the input that nobody else holds, as the program's list is: the sorts
// may then move its elements instead of copying them. Built with the clock stopped.
template <class T>
app::List<T> freshList(benchmark::State& state) {
  state.PauseTiming();
  app::List<T> list{std::vector<T>(input<T>())};
  state.ResumeTiming();
  return list;
}

template <class T>
bool sortedCorrectly(const app::List<T>& sorted) {
  return sorted.size() == kElements && std::is_sorted(sorted.begin(), sorted.end());
}

// As the program's driver does it: the list goes into a slot and quickSortT runs on the
// main task itself. The result is read as a reader needs it, its elements in one piece.
template <class T>
app::List<T> sortOnce(app::List<T> xs) {
  const rt::Slot<app::List<T>> listSlot = rt::newFullSlot(std::move(xs));
  const rt::Slot<app::Int> doneSlot = rt::newEmptySlot<app::Int>();
  app::quickSortT(listSlot, doneSlot, kBudget);
  rt::takeSlot(doneSlot);
  app::List<T> sorted = rt::readSlot(listSlot);
  benchmark::DoNotOptimize(sorted.begin());
  return sorted;
}

// The check of a result is not part of the work measured (as for std::sort's row).
template <class T>
bool checkedOutsideTiming(benchmark::State& state, const app::List<T>& sorted) {
  state.PauseTiming();
  const bool ok = sortedCorrectly(sorted);
  state.ResumeTiming();
  return ok;
}

// Untimed sorts first: the first ones in a process also pay for the task stacks and the
// heap they touch for the first time, which is the machine's memory cost, not the sort's
// (the heap keeps growing over the first few sorts).
constexpr int kWarmUpSorts = 3;
template <class T>
void parsortSlot(benchmark::State& state) {
  input<T>();
  bench::inRuntime(static_cast<int>(state.range(0)), [&] {
    for (int warm = 0; warm < kWarmUpSorts; ++warm) {
      if (!sortedCorrectly(sortOnce(app::List<T>{std::vector<T>(input<T>())})))
        state.SkipWithError("not sorted");
    }
    for (auto _ : state) {
      if (!checkedOutsideTiming(state, sortOnce(freshList<T>(state))))
        state.SkipWithError("not sorted");
    }
  });
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kElements));
  state.SetLabel("quickSortT, budget 12");
}

template <class T>
void parsortSequential(benchmark::State& state) {
  input<T>();
  for (auto _ : state) {
    const app::List<T> sorted = app::quickSort(freshList<T>(state));
    benchmark::DoNotOptimize(sorted.begin());
    if (!checkedOutsideTiming(state, sorted)) state.SkipWithError("not sorted");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kElements));
  state.SetLabel("quickSort");
}

template <class T>
void parsortStd(benchmark::State& state) {
  input<T>();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<T> v(input<T>());
    state.ResumeTiming();
    std::sort(v.begin(), v.end());
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kElements));
  state.SetLabel("std::sort");
}

void withWorkers(benchmark::internal::Benchmark* b) {
  b->ArgName("workers")->Arg(1);
  if (bench::manyWorkers() > 1) b->Arg(bench::manyWorkers());
}

template <class T>
void registerFor(const char* type) {
  const std::string base = std::string("parsort_") + type;
  benchmark::RegisterBenchmark((base + "/slot").c_str(), parsortSlot<T>)
      ->Apply(withWorkers)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark((base + "/quickSort").c_str(), parsortSequential<T>)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark((base + "/std_sort").c_str(), parsortStd<T>)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

[[maybe_unused]] const bool registered = [] {
  registerFor<std::int64_t>("int64");
  registerFor<app::Integer>("Integer");
  return true;
}();

}  // namespace
