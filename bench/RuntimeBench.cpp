// Runtime primitives beside Boost.Fiber, the peer a C++ user would pick, in the same run.
// Every benchmark has a row `<name>/slot` (ours) and `<name>/fiber` (the peer doing the
// same work); extra peer variants get rows of their own, and each row's label says which
// peer primitive it uses. bench/compare runs them and prints the ratios.
//
//   pingpong  two tasks, two one-place slots, time per round trip (one worker); beside
//             the peer, the floor: two raw context switches and nothing else
//   ring      503 tasks in a ring passing a counter, time per hop (one worker)
//   spawn     fork and join of 1,000,000 tasks, each filling its own completion slot, in
//             waves of 1,000 forks followed by their 1,000 joins
//   skynet    the 10-ary tree of tasks summing through slots: 10,000 leaves always,
//             1,000,000 leaves when QSORTT_BENCH_FULL=1 (see bench/README.md for why)
//   blocked   resident bytes per task with 100,000 tasks blocked at once (one worker)
//
// Sizes are chosen around one property of the machines we measure on: a task stack that
// the process has not touched before costs far more than the task itself (a fresh page,
// often a fresh page-table page, and a TLB shoot-down when it is unmapped again). spawn
// therefore keeps a bounded number of tasks alive, so it measures forking and joining;
// blocked measures exactly that memory, once.
#include <benchmark/benchmark.h>

#include <boost/fiber/all.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "bench/RuntimeBenchSupport.h"
#include "runtime/platform/ContextSwitch.h"
#include "runtime/sched/Counters.h"
#include "runtime/sched/Scheduler.h"
#include "runtime/sched/Slot.h"
#include "runtime/sched/stacks/StackPool.h"

namespace {

namespace fibers = boost::fibers;
using bench::inRuntime;
using bench::onFibers;
using bench::onRootTask;

constexpr std::int64_t kRoundTrips = 100000;  // per batch of pingpong
constexpr int kRingSize = 503;
constexpr std::int64_t kRingHops = 503000;  // per batch of ring
constexpr int kSpawned = 1000000;
constexpr int kSpawnWave = 1000;  // forks between two rounds of joins
constexpr std::int64_t kSkynetLeaves = 10000;
constexpr std::int64_t kSkynetLeavesFull = 1000000;
constexpr int kBlocked = 100000;

int workersOf(const benchmark::State& state, int arg = 0) {
  return state.range(arg) > 0 ? static_cast<int>(state.range(arg)) : 1;
}

// ---- pingpong --------------------------------------------------------------------------

void pingpongSlot(benchmark::State& state) {
  inRuntime(1, [&] {
    while (state.KeepRunningBatch(kRoundTrips)) {
      onRootTask([] {
        const rt::Slot<int> ping = rt::newEmptySlot<int>();
        const rt::Slot<int> pong = rt::newEmptySlot<int>();
        const rt::Slot<int> done = rt::newEmptySlot<int>();
        rt::forkTask([=] {
          for (std::int64_t i = 0; i < kRoundTrips; ++i) rt::putSlot(pong, rt::takeSlot(ping) + 1);
          rt::putSlot(done, 0);
        });
        for (std::int64_t i = 0; i < kRoundTrips; ++i) {
          rt::putSlot(ping, static_cast<int>(i));
          benchmark::DoNotOptimize(rt::takeSlot(pong));
        }
        rt::takeSlot(done);
      });
    }
  });
  state.SetLabel("one-place slots");
}

template <class Channel>
void pingpongFiber(benchmark::State& state, const char* label) {
  while (state.KeepRunningBatch(kRoundTrips)) {
    std::unique_ptr<Channel> ping, pong;
    if constexpr (std::is_same_v<Channel, fibers::buffered_channel<int>>) {
      ping = std::make_unique<Channel>(2);
      pong = std::make_unique<Channel>(2);
    } else {
      ping = std::make_unique<Channel>();
      pong = std::make_unique<Channel>();
    }
    fibers::fiber other(std::allocator_arg, bench::onePeerStacks(), [&] {
      int v = 0;
      for (std::int64_t i = 0; i < kRoundTrips; ++i) {
        ping->pop(v);
        pong->push(v + 1);
      }
    });
    for (std::int64_t i = 0; i < kRoundTrips; ++i) {
      ping->push(static_cast<int>(i));
      int v = 0;
      pong->pop(v);
      benchmark::DoNotOptimize(v);
    }
    other.join();
  }
  state.SetLabel(std::string(label) + ", " + bench::peerSetup(1));
}

// The floor under a round trip: two switches of the platform layer (the same raw switch
// the scheduler makes, ContextSwitch.h) between the benchmark thread and a context that
// only switches back, with no scheduling, no slot and no task record.
rt::platform::Transfer floorPartner(rt::platform::Transfer t) {
  while (t.data == nullptr) t = rt::platform::jumpContext(t.from, nullptr);
  return {t.from, nullptr};  // asked to stop: back for good
}

void pingpongFloor(benchmark::State& state) {
  constexpr std::size_t kStackBytes = 64 * 1024;
  const std::unique_ptr<char[]> stack(new char[kStackBytes]);
  // Null guard: the partner runs with the segmented-stack checks off, on its own stack.
  rt::platform::Context partner =
      rt::platform::makeContext(stack.get() + kStackBytes, kStackBytes, floorPartner);
  while (state.KeepRunningBatch(kRoundTrips)) {
    for (std::int64_t i = 0; i < kRoundTrips; ++i) {
      partner = rt::platform::jumpContext(partner, nullptr).from;
    }
  }
  int stop = 0;
  rt::platform::jumpContext(partner, &stop);
  state.SetLabel("two raw context switches (the platform's), no scheduling");
}

// ---- ring --------------------------------------------------------------------------------

// Task i takes the counter from its slot and passes it on, less one, to task i + 1; the
// task that takes 0 reports the end of the batch. A negative counter goes once round,
// ending every task; the last one reports it.
void ringSlot(benchmark::State& state) {
  inRuntime(1, [&] {
    onRootTask([&] {
      std::vector<rt::Slot<std::int64_t>> slots;
      for (int i = 0; i < kRingSize; ++i) slots.push_back(rt::newEmptySlot<std::int64_t>());
      const rt::Slot<int> batchDone = rt::newEmptySlot<int>();
      for (int i = 0; i < kRingSize; ++i) {
        const bool last = i == kRingSize - 1;
        rt::forkTask([in = slots[i], out = slots[(i + 1) % kRingSize], batchDone, last] {
          for (;;) {
            const std::int64_t v = rt::takeSlot(in);
            if (v < 0) {
              if (last) {
                rt::putSlot(batchDone, 0);
              } else {
                rt::putSlot(out, v);
              }
              return;
            }
            if (v == 0) {
              rt::putSlot(batchDone, 0);
            } else {
              rt::putSlot(out, v - 1);
            }
          }
        });
      }
      while (state.KeepRunningBatch(kRingHops)) {
        rt::putSlot(slots[0], kRingHops);
        rt::takeSlot(batchDone);
      }
      rt::putSlot(slots[0], std::int64_t{-1});
      rt::takeSlot(batchDone);  // every ring task has ended
    });
  });
  state.SetLabel("one-place slots");
}

template <class Channel>
void ringFiber(benchmark::State& state, const char* label) {
  std::vector<std::unique_ptr<Channel>> chans;
  for (int i = 0; i < kRingSize; ++i) {
    if constexpr (std::is_same_v<Channel, fibers::buffered_channel<std::int64_t>>) {
      chans.push_back(std::make_unique<Channel>(2));
    } else {
      chans.push_back(std::make_unique<Channel>());
    }
  }
  fibers::buffered_channel<int> batchDone(2);
  std::vector<fibers::fiber> ring;
  fibers::pooled_fixedsize_stack stacks = bench::onePeerStacks();
  for (int i = 0; i < kRingSize; ++i) {
    const bool last = i == kRingSize - 1;
    ring.emplace_back(
        std::allocator_arg, stacks,
        [in = chans[i].get(), out = chans[(i + 1) % kRingSize].get(), &batchDone, last] {
          for (;;) {
            std::int64_t v = 0;
            in->pop(v);
            if (v < 0) {
              if (last) {
                batchDone.push(0);
              } else {
                out->push(v);
              }
              return;
            }
            if (v == 0) {
              batchDone.push(0);
            } else {
              out->push(v - 1);
            }
          }
        });
  }
  while (state.KeepRunningBatch(kRingHops)) {
    chans[0]->push(kRingHops);
    int d = 0;
    batchDone.pop(d);
  }
  chans[0]->push(-1);
  int d = 0;
  batchDone.pop(d);
  for (auto& f : ring) f.join();
  state.SetLabel(std::string(label) + ", " + bench::peerSetup(1));
}

// ---- spawn ---------------------------------------------------------------------------------

void spawnSlot(benchmark::State& state) {
  inRuntime(workersOf(state), [&] {
    for (auto _ : state) {
      onRootTask([] {
        std::vector<rt::Slot<int>> done(kSpawnWave);
        for (int wave = 0; wave < kSpawned / kSpawnWave; ++wave) {
          for (auto& d : done) {
            d = rt::newEmptySlot<int>();
            rt::forkTask([d] { rt::putSlot(d, 0); });
          }
          for (const auto& d : done) benchmark::DoNotOptimize(rt::takeSlot(d));
        }
      });
    }
    state.counters["peak_live_tasks"] = static_cast<double>(rt::schedulerStats().peakLiveTasks);
  });
  state.SetItemsProcessed(state.iterations() * kSpawned);
  state.SetLabel("forkTask + completion slot, 1000 at a time");
}

void spawnFiber(benchmark::State& state, fibers::launch policy, const char* label) {
  const int workers = workersOf(state);
  for (auto _ : state) {
    bench::withPeerStacks(workers, [&](auto& stacks) {
      onFibers(workers, [policy, &stacks] {
        std::vector<fibers::future<int>> done(kSpawnWave);
        for (int wave = 0; wave < kSpawned / kSpawnWave; ++wave) {
          for (auto& d : done) {
            fibers::promise<int> p;
            d = p.get_future();
            fibers::fiber(policy, std::allocator_arg, stacks, [p = std::move(p)]() mutable {
              p.set_value(0);
            }).detach();
          }
          for (auto& d : done) benchmark::DoNotOptimize(d.get());
        }
      });
    });
  }
  state.SetItemsProcessed(state.iterations() * kSpawned);
  state.SetLabel(std::string(label) + ", " + bench::peerSetup(workers));
}

// ---- skynet ----------------------------------------------------------------------------------

void skynetSlot(const rt::Slot<std::int64_t>& out, std::int64_t num, std::int64_t size) {
  if (size == 1) {
    rt::putSlot(out, num);
    return;
  }
  const std::int64_t part = size / 10;
  rt::Slot<std::int64_t> parts[10];
  for (int i = 0; i < 10; ++i) {
    parts[i] = rt::newEmptySlot<std::int64_t>();
    rt::forkTask([p = parts[i], n = num + i * part, part] { skynetSlot(p, n, part); });
  }
  std::int64_t sum = 0;
  for (const auto& p : parts) sum += rt::takeSlot(p);
  rt::putSlot(out, sum);
}

template <class Stacks>
std::int64_t skynetFiber(fibers::launch policy, Stacks& stacks, std::int64_t num,
                         std::int64_t size) {
  if (size == 1) return num;
  const std::int64_t part = size / 10;
  fibers::future<std::int64_t> parts[10];
  for (int i = 0; i < 10; ++i) {
    fibers::promise<std::int64_t> p;
    parts[i] = p.get_future();
    fibers::fiber(policy, std::allocator_arg, stacks,
                  [p = std::move(p), policy, &stacks, n = num + i * part, part]() mutable {
                    p.set_value(skynetFiber(policy, stacks, n, part));
                  })
        .detach();
  }
  std::int64_t sum = 0;
  for (auto& p : parts) sum += p.get();
  return sum;
}

std::int64_t skynetSum(std::int64_t leaves) {
  return leaves * (leaves - 1) / 2;
}

// Arguments: leaves, workers.
void skynetSlotBench(benchmark::State& state) {
  const std::int64_t leaves = state.range(0);
  inRuntime(workersOf(state, 1), [&] {
    for (auto _ : state) {
      const rt::Slot<std::int64_t> out = rt::newEmptySlot<std::int64_t>();
      onRootTask([out, leaves] { skynetSlot(out, 0, leaves); });
      if (rt::takeSlot(out) != skynetSum(leaves)) state.SkipWithError("wrong sum");
    }
    state.counters["peak_live_tasks"] = static_cast<double>(rt::schedulerStats().peakLiveTasks);
  });
  state.SetLabel("forkTask + result slots");
}

void skynetFiberBench(benchmark::State& state, fibers::launch policy, const char* label) {
  const std::int64_t leaves = state.range(0);
  const int workers = workersOf(state, 1);
  for (auto _ : state) {
    std::int64_t sum = 0;
    bench::withPeerStacks(workers, [&](auto& stacks) {
      onFibers(workers, [&] { sum = skynetFiber(policy, stacks, 0, leaves); });
    });
    if (sum != skynetSum(leaves)) state.SkipWithError("wrong sum");
  }
  state.SetLabel(std::string(label) + ", " + bench::peerSetup(workers));
}

// ---- blocked ----------------------------------------------------------------------------------

// kBlocked tasks wait to take from one empty slot; a last task, which runs after all of
// them on the one worker, reports that they are all waiting. Then each gets a value and
// ends. The counter is the growth of the resident memory per waiting task.
// Sets the counters of a blocked row from the samples around kBlocked waiting tasks.
// The time from the first creation to all waiting is the create+block figure.
using BlockedClock = std::chrono::steady_clock;

void reportBlocked(benchmark::State& state, const bench::MemorySample& before,
                   const bench::MemorySample& after, BlockedClock::duration createAndBlock) {
  state.counters["create_block_seconds"] = std::chrono::duration<double>(createAndBlock).count();
  state.counters["bytes_per_task"] =
      static_cast<double>(after.resident - before.resident) / kBlocked;
  state.counters["pte_bytes_per_task"] =
      static_cast<double>(after.pageTables - before.pageTables) / kBlocked;
}

void blockedSlot(benchmark::State& state) {
  bench::MemorySample before, after;
  BlockedClock::duration took{};
  inRuntime(1, [&] {
    for (auto _ : state) {
      onRootTask([&] {
        const rt::Slot<int> gate = rt::newEmptySlot<int>();
        const rt::Slot<int> finished = rt::newEmptySlot<int>();
        const rt::Slot<int> allWaiting = rt::newEmptySlot<int>();
        // Stacks kept from earlier rows would already be resident: count them all afresh.
        rt::StackPool::trim();
        bench::trimHeap();
        before = bench::MemorySample();
        const auto start = BlockedClock::now();
        for (int i = 0; i < kBlocked; ++i) {
          rt::forkTask([gate, finished] { rt::putSlot(finished, rt::takeSlot(gate)); });
        }
        rt::forkTask([allWaiting] { rt::putSlot(allWaiting, 0); });
        rt::takeSlot(allWaiting);
        took = BlockedClock::now() - start;
        after = bench::MemorySample();
        for (int i = 0; i < kBlocked; ++i) rt::putSlot(gate, i);
        for (int i = 0; i < kBlocked; ++i) rt::takeSlot(finished);
      });
    }
  });
  reportBlocked(state, before, after, took);
  state.SetLabel("tasks waiting in takeSlot");
}

void blockedFiber(benchmark::State& state) {
  bench::MemorySample before, after;
  BlockedClock::duration took{};
  for (auto _ : state) {
    fibers::buffered_channel<int> gate(2);
    std::vector<fibers::fiber> waiting;
    bench::trimHeap();
    before = bench::MemorySample();
    const auto start = BlockedClock::now();
    waiting.reserve(kBlocked);
    fibers::pooled_fixedsize_stack stacks = bench::onePeerStacks();
    for (int i = 0; i < kBlocked; ++i) {
      waiting.emplace_back(std::allocator_arg, stacks, [&gate] {
        int v = 0;
        gate.pop(v);
        benchmark::DoNotOptimize(v);
      });
    }
    // Round robin runs the fibers in launch order: once this one returns, all wait.
    fibers::fiber last([] {});
    last.join();
    took = BlockedClock::now() - start;
    after = bench::MemorySample();
    for (int i = 0; i < kBlocked; ++i) gate.push(i);
    for (auto& f : waiting) f.join();
  }
  reportBlocked(state, before, after, took);
  state.SetLabel("fibers waiting in buffered_channel::pop, " + bench::peerSetup(1));
}

// ---- registration -------------------------------------------------------------------------------

void withWorkers(benchmark::internal::Benchmark* b) {
  b->ArgName("workers")->Arg(1);
  if (bench::manyWorkers() > 1) b->Arg(bench::manyWorkers());
}

// The full-size tree keeps about 1.1 million tasks alive at once in FIFO order; on a
// machine where fresh stack memory is slow that takes minutes, so it is opt-in.
bool fullSizes() {
  const char* v = std::getenv("QSORTT_BENCH_FULL");
  return v && std::string(v) == "1";
}

void skynetSizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"leaves", "workers"});
  std::vector<std::int64_t> sizes{kSkynetLeaves};
  if (fullSizes()) sizes.push_back(kSkynetLeavesFull);
  for (std::int64_t leaves : sizes) {
    b->Args({leaves, 1});
    if (bench::manyWorkers() > 1) b->Args({leaves, bench::manyWorkers()});
  }
}

[[maybe_unused]] const bool registered = [] {
  using benchmark::RegisterBenchmark;
  using fibers::launch;
  RegisterBenchmark("pingpong/slot", pingpongSlot)->UseRealTime();
  RegisterBenchmark("pingpong/fiber", [](benchmark::State& s) {
    pingpongFiber<fibers::buffered_channel<int>>(s, "buffered_channel<int>(2), one place");
  })->UseRealTime();
  RegisterBenchmark("pingpong/fiber_unbuffered", [](benchmark::State& s) {
    pingpongFiber<fibers::unbuffered_channel<int>>(s, "unbuffered_channel<int>");
  })->UseRealTime();
  RegisterBenchmark("pingpong/floor", pingpongFloor)->UseRealTime();

  RegisterBenchmark("ring/slot", ringSlot)->UseRealTime();
  RegisterBenchmark("ring/fiber", [](benchmark::State& s) {
    ringFiber<fibers::buffered_channel<std::int64_t>>(s, "buffered_channel(2), one place");
  })->UseRealTime();
  RegisterBenchmark("ring/fiber_unbuffered", [](benchmark::State& s) {
    ringFiber<fibers::unbuffered_channel<std::int64_t>>(s, "unbuffered_channel");
  })->UseRealTime();

  RegisterBenchmark("spawn/slot", spawnSlot)
      ->Apply(withWorkers)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  RegisterBenchmark("spawn/fiber",
                    [](benchmark::State& s) {
                      spawnFiber(s, launch::post,
                                 "fiber launch::post + promise/future, 1000 at a time");
                    })
      ->Apply(withWorkers)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  RegisterBenchmark("spawn/fiber_dispatch",
                    [](benchmark::State& s) {
                      spawnFiber(
                          s, launch::dispatch,
                          "fiber launch::dispatch (runs at once) + promise/future, 1000 at a time");
                    })
      ->Apply(withWorkers)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);

  RegisterBenchmark("skynet/slot", skynetSlotBench)
      ->Apply(skynetSizes)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  RegisterBenchmark("skynet/fiber",
                    [](benchmark::State& s) {
                      skynetFiberBench(s, launch::post, "fiber launch::post + promise/future");
                    })
      ->Apply(skynetSizes)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  RegisterBenchmark("skynet/fiber_dispatch",
                    [](benchmark::State& s) {
                      skynetFiberBench(s, launch::dispatch,
                                       "fiber launch::dispatch + promise/future");
                    })
      ->Apply(skynetSizes)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);

  // Once each, whatever the repetitions asked for: a memory figure, not a timing.
  RegisterBenchmark("blocked/slot", blockedSlot)
      ->Iterations(1)
      ->Repetitions(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  RegisterBenchmark("blocked/fiber", blockedFiber)
      ->Iterations(1)
      ->Repetitions(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
