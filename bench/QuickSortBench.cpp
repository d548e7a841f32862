// The program's sorts on 1,000,000 random elements.
//  - quickSort beside std::sort on the same data (64-bit integers and Integer): the
//    fixed algorithm compares every element twice per level, std::sort about once.
//  - quickSortT at budget 12 (4094 tasks) on 1, 2, 4 and 8 workers; each run reports
//    "speedup", its time on one worker (measured in the same run) over its own.
// Every iteration sorts a fresh list that nobody else holds, as the program's list is.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "runtime/sched/Scheduler.h"
#include "runtime/base/Settings.h"
#include "runtime/sched/Slot.h"
#include "runtime/process/MemoryPolicy.h"
#include "src/Integer.h"
#include "src/List.h"
#include "src/QuickSortS.h"
#include "src/QuickSortT.h"

namespace {

constexpr std::size_t kElements = 1000000;
constexpr app::Int kBudget = 12;

template <class T>
const std::vector<T>& input() {
  static const std::vector<T> data = [] {
    std::mt19937_64 rng(2024);
    std::vector<T> v;
    v.reserve(kElements);
    for (std::size_t i = 0; i < kElements; ++i) {
      v.emplace_back(static_cast<std::int64_t>(rng()));
    }
    return v;
  }();
  return data;
}

template <class T>
void stdSort(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<T> v = input<T>();
    state.ResumeTiming();
    std::sort(v.begin(), v.end());
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kElements));
}

template <class T>
void quickSort(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    app::List<T> xs{std::vector<T>(input<T>())};
    state.ResumeTiming();
    app::List<T> sorted = app::quickSort(std::move(xs));
    benchmark::DoNotOptimize(sorted.begin());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kElements));
}

// One quickSortT of the whole input, the way the driver calls it, inside a scheduler with
// `workers` workers; returns its wall time in seconds.
template <class T>
double sortThreaded(int workers) {
  rt::RuntimeSettings& s = rt::runtimeSettings();
  s = rt::RuntimeSettings{};
  s.workerCount = static_cast<std::uint32_t>(workers);
  rt::applyMemoryPolicy(s.workerCount);  // as start-up does
  rt::SchedulerConfig config;
  config.workerCount = s.workerCount;
  rt::startScheduler(config);
  double seconds = 0;
  rt::runMainTask([&] {
    const auto listSlot = rt::newEmptySlot<app::List<T>>();
    rt::putSlot(listSlot, app::List<T>(std::vector<T>(input<T>())));
    const auto doneSlot = rt::newEmptySlot<app::Int>();
    const auto start = std::chrono::steady_clock::now();
    app::quickSortT(listSlot, doneSlot, kBudget);
    rt::takeSlot(doneSlot);
    // The driver's read, and the first look at the elements (which gathers the joins
    // whose parts were not placed side by side, as for Integer).
    benchmark::DoNotOptimize(rt::readSlot(listSlot).begin());
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  rt::shutdownSchedulerForTests();
  return seconds;
}

template <class T>
void quickSortT(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  // The one-worker time of this run, the peer that "speedup" divides by.
  static double oneWorkerMean = 0;
  double total = 0;
  for (auto _ : state) {
    const double seconds = sortThreaded<T>(workers);
    state.SetIterationTime(seconds);
    total += seconds;
  }
  const double mean = total / static_cast<double>(state.iterations());
  if (workers == 1) oneWorkerMean = mean;
  if (oneWorkerMean > 0) state.counters["speedup"] = oneWorkerMean / mean;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kElements));
}

}  // namespace

BENCHMARK(stdSort<std::int64_t>)->Unit(benchmark::kMillisecond);
BENCHMARK(quickSort<std::int64_t>)->Unit(benchmark::kMillisecond);
BENCHMARK(stdSort<app::Integer>)->Unit(benchmark::kMillisecond);
BENCHMARK(quickSort<app::Integer>)->Unit(benchmark::kMillisecond);
BENCHMARK(quickSortT<std::int64_t>)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(quickSortT<app::Integer>)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
