// The counts of live tasks and stacks: each worker holds what its thread added until it
// passes it on, and the peaks must never count more than were alive at once.
#include <gtest/gtest.h>

#include <cstdint>

#include "runtime/sched/Counters.h"
#include "runtime/sched/OsThread.h"
#include "runtime/sched/SchedState.h"
#include "tests/support/SchedulerFixture.h"

// Tasks counted on one worker and passed on, then ended on another worker that holds
// nothing pending, then more forks on the first: the ends must leave the shared count at
// once. Had they waited in the second worker's count (as a negative), the first worker's
// rises would have seen the ended tasks as alive, and the peak would be above the most
// tasks ever alive at once. The counting is driven directly, on the main task's worker and
// as a stand-in thread of the second (whose own thread has nothing to do meanwhile).
TEST(Counters, APeakNeverCountsTasksThatEndedOnAnotherWorker) {
  testsupport::runInScheduler(
      [] {
        rt::OsThread* self = rt::currentThread();
        rt::Worker* first = self->worker;
        rt::OsThread other;  // stands for the second worker's thread
        other.worker = &rt::gSched->workers[1];
        ASSERT_NE(other.worker, first);
        const std::int64_t before = rt::liveCountNow();  // the main task and its stack
        ASSERT_EQ(before, rt::liveWord(1, 1));

        for (int i = 0; i < 5; ++i) {  // 5 tasks forked and started here (6 alive)
          rt::noteLive(self, rt::kOneTask);
          rt::noteLive(self, rt::kOneStack);
        }
        rt::settlePendingCounts(first);  // as when the worker goes idle
        for (int i = 0; i < 5; ++i) rt::noteLive(&other, rt::taskEnds(true));
        EXPECT_EQ(rt::liveCountNow(), before);
        for (int i = 0; i < 31; ++i) {  // 32 alive at most
          rt::noteLive(self, rt::kOneTask);
          rt::noteLive(self, rt::kOneStack);
        }
        const rt::SchedulerStats st = rt::schedulerStats();
        EXPECT_EQ(st.peakLiveTasks, 32u);
        EXPECT_EQ(st.peakStacks, 32u);
        for (int i = 0; i < 31; ++i) rt::noteLive(self, rt::taskEnds(true));
        EXPECT_EQ(rt::liveCountNow(), before);
      },
      2);
}
