// An overflow in code with no switch point: Windows handles the fault on the stack's guard
// page and raises StackOverflow where it happened (platform/StackFault.h). Elsewhere such
// an overflow is caught by the prologue check of segmented stacks, or ends the process on
// fixed ones, so these tests run on Windows only.
#include <gtest/gtest.h>

#include <atomic>

#include "runtime/base/Failure.h"
#include "runtime/sched/Scheduler.h"
#include "runtime/sched/Slot.h"
#include "tests/support/SchedulerFixture.h"

#if defined(_WIN32)

using testsupport::runInScheduler;

namespace {

std::atomic<int> deepest{0};

// No switch point: only the guard page stops it.
[[gnu::noinline]] int recurseBare(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (depth > deepest.load(std::memory_order_relaxed))
    deepest.store(depth, std::memory_order_relaxed);
  if (depth >= 1 << 30) return pad[0];
  return recurseBare(depth + 1) + pad[0];
}

// Called through a pointer, so that the compiler cannot see that the recursion throws
// nothing and drop the handlers around it.
int (*volatile bare)(int) = recurseBare;

std::atomic<int> reported{0};
void countingReporter(const rt::Failure& f) {
  if (dynamic_cast<const rt::StackOverflow*>(&f)) ++reported;
}

void configure(rt::SchedulerConfig& s) { s.maxStackBytes = 256 * 1024; }

}  // namespace

// Caught in the task, twice on the same stack (the guard is armed again when the stack goes
// back to the pool and comes out for the next task).
TEST(GuardOverflow, RaisesStackOverflowInTheTaskThatOverflowed) {
  for (int workers : {1, 2}) {
    int caught = 0;
    runInScheduler(
        [&] {
          for (int round = 0; round < 3; ++round) {
            auto done = rt::newEmptySlot<int>();
            rt::forkTask([=] {
              int got = 0;
              try {
                bare(0);
              } catch (const rt::StackOverflow&) {
                got = 1;
              }
              rt::putSlot(done, got);
            });
            caught += rt::takeSlot(done);
          }
        },
        workers, configure);
    EXPECT_EQ(caught, 3) << workers << " workers";
    EXPECT_GT(deepest.load(), 100);
  }
}

// Not caught: the forked task ends with its StackOverflow report, the others go on.
TEST(GuardOverflow, EndsOnlyTheForkedTaskWithItsReport) {
  reported = 0;
  rt::setForkedFailureReporter(countingReporter);
  runInScheduler(
      [&] {
        auto done = rt::newEmptySlot<int>();
        rt::forkTask([=] {
          bare(0);
          rt::putSlot(done, 1);  // never reached
        });
        rt::forkTask([=] { rt::putSlot(done, 2); });
        EXPECT_EQ(rt::takeSlot(done), 2);
        while (reported.load() == 0) rt::yieldTask();
      },
      1, configure);
  rt::setForkedFailureReporter(nullptr);
  EXPECT_EQ(reported, 1);
}

#else

TEST(GuardOverflow, WindowsOnly) { GTEST_SKIP() << "the guard-page handler is Windows's"; }

#endif
