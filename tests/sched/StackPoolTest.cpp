// Task stacks: what a task holds and gives back, with segmented stacks (the default build)
// and fixed ones (the other builds): an exception unwinding across many segments, a call
// repeated at a segment's end, and many tasks waiting at once.
#include <gmp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "runtime/platform/SplitStack.h"
#include "runtime/sched/Counters.h"
#include "runtime/sched/Scheduler.h"
#include "runtime/sched/Slot.h"
#include "runtime/sched/stacks/StackPool.h"
#include "tests/support/SchedulerFixture.h"

using testsupport::runInScheduler;

namespace {

#if defined(QSORTT_TSAN)
constexpr int kWaiting = 1000;  // the race detector's per-fiber state is large
#else
constexpr int kWaiting = 10000;
#endif

// The stack bytes are counted exactly on one worker (these tests' scheduler).
constexpr std::int64_t kStatsSlack = 0;

std::atomic<int> gCleanups{0};

struct Cleanup {
  ~Cleanup() { gCleanups.fetch_add(1, std::memory_order_relaxed); }
};

// Frames of about 3 KB, each with a cleanup; the innermost throws.
__attribute__((noinline)) int throwFrom(int depth) {
  Cleanup cleanup;
  volatile char pad[3000];
  pad[0] = static_cast<char>(depth);
  if (depth == 0) throw std::runtime_error("bottom");
  return throwFrom(depth - 1) + pad[0];
}

volatile int gSink = 0;

// A frame larger than a first segment: called from a task's first frames, every call
// crosses the segment's end.
__attribute__((noinline)) void largeFrame(int i) {
  volatile char pad[2048];
  pad[0] = static_cast<char>(i);
  pad[2047] = pad[0];
  gSink = pad[2047];
}

// GMP's init and clear (shallow thunks: a few hundred bytes of room, then a hop) with
// `depth` frames of about 64 bytes above them; false when a value came out wrong.
__attribute__((noinline)) bool gmpAtDepth(int depth, mpz_srcptr source) {
  volatile char pad[48];
  pad[0] = static_cast<char>(depth);
  if (depth > 0) return gmpAtDepth(depth - 1, source) && pad[0] == static_cast<char>(depth);
  // (Only routines with thunks: a call to any other would give the whole function 32 KB.)
  mpz_t copy;
  mpz_t seven;
  mpz_t sevenAgain;
  mpz_t zero;
  mpz_init_set(copy, source);
  mpz_init_set_ui(seven, 7);
  mpz_init_set_ui(sevenAgain, 7);
  mpz_init(zero);
  const bool ok = mpz_cmp(copy, source) == 0 && mpz_cmp(seven, sevenAgain) == 0 &&
                  mpz_cmp(zero, seven) < 0;
  mpz_clear(zero);
  mpz_clear(sevenAgain);
  mpz_clear(seven);
  mpz_clear(copy);
  return ok;
}

}  // namespace

// GMP's init and clear called at every depth across the end of a task's first segment
// (straight through where their room fits, on the next segment where not) give the right
// values, and write nothing outside the task's own stack: tasks waiting meanwhile, whose
// first segments lie beside those of the callers, find their frames as they left them.
TEST(StackPool, GmpInitAndClearAtEveryDepthOfAFirstSegment) {
  constexpr int kCallers = 64;
  constexpr int kDepths = 40;  // about 2.5 KB: past the end of a default first segment
  std::atomic<int> wrong{0};
  std::atomic<int> trampled{0};
  runInScheduler([&] {
    mpz_t source;
    mpz_init_set_str(source, "-98765432109876543210987654321098765432109876543210", 10);
    auto gate = rt::newEmptySlot<int>();
    auto done = rt::newEmptySlot<int>();
    for (int i = 0; i < kCallers; ++i) {
      rt::forkTask([&, gate, done, i] {
        char frame[128];
        std::memset(frame, i, sizeof frame);
        rt::takeSlot(gate);
        for (char c : frame) trampled.fetch_add(c != static_cast<char>(i));
        rt::putSlot(done, 1);
      });
      rt::forkTask([&, done] {
        for (int depth = 0; depth < kDepths; ++depth)
          if (!gmpAtDepth(depth, source)) wrong.fetch_add(1);
        rt::putSlot(done, 1);
      });
    }
    for (int i = 0; i < kCallers; ++i) rt::takeSlot(done);  // the callers, then the gate
    for (int i = 0; i < kCallers; ++i) rt::putSlot(gate, 1);
    for (int i = 0; i < kCallers; ++i) rt::takeSlot(done);
    mpz_clear(source);
  });
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(trampled.load(), 0);
}

// An exception thrown 200 frames down (600 KB, dozens of segments) reaches its handler
// with every cleanup run on the way, and the task goes on (and does it again) with the
// pool holding what it held before.
TEST(StackPool, AnExceptionCrossesManySegmentsAndRunsEveryCleanup) {
  constexpr int kDepth = 200;
  for (bool forked : {false, true}) {
    std::int64_t before = 0;
    std::int64_t after = 0;
    runInScheduler([&] {
      auto body = [&] {
        before = rt::stackBytesNow();
        for (int round = 0; round < 2; ++round) {
          gCleanups = 0;
          bool caught = false;
          try {
            throwFrom(kDepth);
          } catch (const std::runtime_error& e) {
            caught = std::string(e.what()) == "bottom";
          }
          EXPECT_TRUE(caught);
          EXPECT_EQ(gCleanups.load(), kDepth + 1);
        }
        rt::yieldTask();  // a switch out gives back what the throw grew into
        after = rt::stackBytesNow();
      };
      if (!forked) {
        body();
        return;
      }
      auto done = rt::newEmptySlot<int>();
      rt::forkTask([&, done] {
        body();
        rt::putSlot(done, 1);
      });
      rt::takeSlot(done);
    });
    EXPECT_LE(after - before, kStatsSlack) << (forked ? "forked" : "main");
  }
}

// The hot split: a call that crosses the end of the task's segment, a hundred thousand
// times, takes the segment kept from the first call each time: the pool neither grows nor
// shrinks. (The task's own frames call nothing built without the stack check, which would
// put them on a large segment: the checks run in the main task.)
TEST(StackPool, ACallRepeatedAtASegmentsEndKeepsThePoolAsItWas) {
  std::int64_t inUse[3] = {};
  std::size_t pooled[2] = {};
  runInScheduler([&] {
    auto done = rt::newEmptySlot<int>();
    rt::forkTask([&, done] {
      inUse[0] = rt::stackBytesNow();
      largeFrame(0);
      pooled[0] = rt::StackPool::sharedCount();
      inUse[1] = rt::stackBytesNow();
      for (int i = 0; i < 100000; ++i) largeFrame(i);
      pooled[1] = rt::StackPool::sharedCount();
      inUse[2] = rt::stackBytesNow();
      rt::putSlot(done, 1);
    });
    rt::takeSlot(done);
  });
  if (rt::platform::kSplitStack) {
    EXPECT_GT(inUse[1], inUse[0]) << "the first call grew the stack";
  }
  EXPECT_EQ(inUse[2], inUse[1]);
  EXPECT_EQ(pooled[1], pooled[0]);
}

// Ten thousand tasks that wait hold a first segment each (segmented stacks: about -k; a
// stack of the maximum size each with fixed ones) and give it back when they end; a second
// round reuses what the first left pooled.
TEST(StackPool, ManyWaitingTasksHoldTheirStacksAndGiveThemBack) {
  runInScheduler([&] {
    std::int64_t base = 0;
    std::size_t pooledAfterFirst = 0;
    for (int round = 0; round < 2; ++round) {
      auto gate = rt::newEmptySlot<int>();
      auto started = rt::newEmptySlot<int>();
      auto done = rt::newEmptySlot<int>();
      base = rt::stackBytesNow();
      for (int i = 0; i < kWaiting; ++i)
        rt::forkTask([=] {
          rt::putSlot(started, 1);
          rt::putSlot(done, rt::takeSlot(gate));
        });
      for (int i = 0; i < kWaiting; ++i) rt::takeSlot(started);
      const std::int64_t held = (rt::stackBytesNow() - base) / kWaiting;
      EXPECT_GE(static_cast<std::int64_t>(rt::schedulerStats().peakStackBytes) - base,
                held * kWaiting);
      if (rt::platform::kSplitStack) {
        EXPECT_GE(held, 1024);
        EXPECT_LE(held, 2500);
      } else {
        EXPECT_GE(held, static_cast<std::int64_t>(rt::StackPool::maxStackBytes()));
      }
      for (int i = 0; i < kWaiting; ++i) rt::putSlot(gate, 1);
      for (int i = 0; i < kWaiting; ++i) rt::takeSlot(done);
      rt::yieldTask();  // the last ones to put may still be ending
      EXPECT_LE(std::llabs(rt::stackBytesNow() - base), kStatsSlack) << round;
      if (round == 0) {
        pooledAfterFirst = rt::StackPool::sharedCount();
      } else {
        EXPECT_LE(rt::StackPool::sharedCount(), pooledAfterFirst + 2048) << "the pool grew";
      }
    }
  });
}
