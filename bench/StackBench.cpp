// What task stacks cost per call, in a forked task (run the rows of one build against a
// build configured with -DQSORTT_SPLIT_STACK=OFF to see what segmented stacks add):
//   stack/call            a call of a small function (the prologue's check)
//   stack/hot_split       a call whose 2 KB frame crosses the end of a fresh task's first
//                         segment, repeated (with segmented stacks every call takes the
//                         segment kept from the first one)
//   stack/no_split        the same loop with a 200-byte frame, which fits
//   stack/malloc_free     malloc and free (through their thunk with segmented stacks)
//   stack/mpz_cmp         a GMP routine built without the check (straight through)
//   stack/mpz_init_clear  GMP's init and clear of a number that holds no limbs, as a move
//                         of an Integer makes them (through their shallow thunks, which fit
//                         in a task's first segment)
//   stack/throw/depth:N   an exception thrown N frames of 480 bytes down (about N/2 KB,
//                         across segments) and caught at the task's base
//   stack/signal          a signal raised and handled on the thread while a task runs (its
//                         handler as the runtime's: on the alternate signal stack, without
//                         the check; a signal frame must never land on a small segment)
// The loops stand in functions of their own that call nothing built without the check,
// so that they run on the task's own segments.
#include <benchmark/benchmark.h>
#include <gmp.h>
#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "bench/RuntimeBenchSupport.h"
#include "runtime/sched/Slot.h"

namespace {

using bench::inRuntime;

constexpr std::int64_t kCalls = 1000000;  // per forked task
constexpr std::int64_t kThrows = 1000;
constexpr std::int64_t kSignals = 10000;

volatile int gSink;

__attribute__((noinline)) int smallCall(int x) {
  gSink = x;
  return x + 1;
}

__attribute__((noinline)) int bigFrame(int x) {
  volatile char pad[2048];
  pad[0] = static_cast<char>(x);
  pad[2047] = pad[0];
  return pad[2047] + 1;
}

__attribute__((noinline)) int smallFrame(int x) {
  volatile char pad[200];
  pad[0] = static_cast<char>(x);
  return pad[0] + 1;
}

__attribute__((noinline)) void mallocFree(int n) {
  void* p = std::malloc(static_cast<std::size_t>(n));
  benchmark::DoNotOptimize(p);
  std::free(p);
}

mpz_t gA, gB;

__attribute__((noinline)) void gmpCompare() {
  gSink = mpz_cmp(gA, gB);
}

__attribute__((noinline)) void gmpInitClear() {
  mpz_t z;
  mpz_init(z);
  gSink = static_cast<int>(mpz_sizeinbase(z, 2));
  mpz_clear(z);
}

template <int (*F)(int)>
__attribute__((noinline)) void callLoop(std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) F(static_cast<int>(i));
}

__attribute__((noinline)) void mallocLoop(std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) mallocFree(static_cast<int>(i & 63) + 16);
}

__attribute__((noinline)) void gmpLoop(std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) gmpCompare();
}

__attribute__((noinline)) void gmpInitClearLoop(std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) gmpInitClear();
}

__attribute__((noinline)) int throwFrom(int depth) {
  volatile char pad[480];
  pad[0] = static_cast<char>(depth);
  if (depth == 0) throw std::runtime_error("bottom");
  return throwFrom(depth - 1) + pad[0];
}

__attribute__((noinline)) void throwLoop(std::int64_t n, int depth) {
  for (std::int64_t i = 0; i < n; ++i) {
    try {
      throwFrom(depth);
    } catch (const std::runtime_error&) {
      gSink = 0;
    }
  }
}

volatile sig_atomic_t gSignals;

void onSignal(int) __attribute__((no_split_stack));
void onSignal(int) {
  gSignals = gSignals + 1;
}

__attribute__((noinline)) void signalLoop(std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) raise(SIGURG);
}

// Runs `loop(batch)` in a fresh forked task per batch, from the benchmark's main task.
template <class Loop>
void inTasks(benchmark::State& state, std::int64_t batch, Loop loop) {
  inRuntime(1, [&] {
    while (state.KeepRunningBatch(batch)) {
      rt::Slot<int> done = rt::newEmptySlot<int>();
      rt::forkTask([&loop, batch, done] {
        loop(batch);
        rt::putSlot(done, 0);
      });
      rt::takeSlot(done);
    }
  });
}

void registerRows() {
  using benchmark::RegisterBenchmark;
  RegisterBenchmark("stack/call", [](benchmark::State& s) {
    inTasks(s, kCalls, callLoop<smallCall>);
  })->UseRealTime();
  RegisterBenchmark("stack/hot_split", [](benchmark::State& s) {
    inTasks(s, kCalls, callLoop<bigFrame>);
  })->UseRealTime();
  RegisterBenchmark("stack/no_split", [](benchmark::State& s) {
    inTasks(s, kCalls, callLoop<smallFrame>);
  })->UseRealTime();
  RegisterBenchmark("stack/malloc_free", [](benchmark::State& s) {
    inTasks(s, kCalls, mallocLoop);
  })->UseRealTime();
  RegisterBenchmark("stack/mpz_cmp", [](benchmark::State& s) {
    mpz_init_set_ui(gA, 12345);
    mpz_init_set_ui(gB, 12346);
    inTasks(s, kCalls, gmpLoop);
    mpz_clear(gA);
    mpz_clear(gB);
  })->UseRealTime();
  RegisterBenchmark("stack/mpz_init_clear", [](benchmark::State& s) {
    inTasks(s, kCalls, gmpInitClearLoop);
  })->UseRealTime();
  for (int depth : {10, 200, 2000}) {
    RegisterBenchmark("stack/throw",
                      [depth](benchmark::State& s) {
                        inTasks(s, kThrows, [depth](std::int64_t n) { throwLoop(n, depth); });
                      })
        ->ArgName("depth")
        ->Arg(depth)
        ->UseRealTime();
  }
  RegisterBenchmark("stack/signal", [](benchmark::State& s) {
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sa.sa_flags = SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGURG, &sa, nullptr);
    inTasks(s, kSignals, signalLoop);
    signal(SIGURG, SIG_DFL);
  })->UseRealTime();
}

const int gRegistered = (registerRows(), 0);

}  // namespace
