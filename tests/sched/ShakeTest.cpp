// Schedule shaking (checked builds): a seed replays the same schedule on one worker, and
// the slots, the scheduler and failure delivery keep their promises under many seeds.
// QSORTT_SHAKE_SEEDS=<n> runs more seeds than the default.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/base/Failure.h"
#include "runtime/sched/Scheduler.h"
#include "runtime/sched/Shake.h"
#include "runtime/sched/Slot.h"
#include "runtime/sched/Task.h"
#include "tests/support/SchedulerFixture.h"

using testsupport::runInScheduler;

namespace {

class Poke : public rt::Failure {
 public:
  rt::Text render() const override { return U"poke"; }
};

// Sums a 4-ary tree of tasks of the given depth; each leaf puts its number.
std::int64_t sumTree(int depth, std::int64_t first) {
  if (depth == 0) return first;
  std::int64_t width = 1;
  for (int i = 1; i < depth; ++i) width *= 4;
  rt::Slot<std::int64_t> parts[4];
  for (int i = 0; i < 4; ++i) {
    parts[i] = rt::newEmptySlot<std::int64_t>();
    rt::forkTask([p = parts[i], depth, n = first + i * width] {
      rt::putSlot(p, sumTree(depth - 1, n));
    });
  }
  std::int64_t sum = 0;
  for (const auto& p : parts) sum += rt::takeSlot(p);
  return sum;
}

// A ring of tasks passing a counter on, each through its own slot.
int ring(int tasks, int laps) {
  std::vector<rt::Slot<int>> in(tasks);
  for (auto& s : in) s = rt::newEmptySlot<int>();
  auto done = rt::newEmptySlot<int>();
  for (int i = 0; i < tasks; ++i)
    rt::forkTask([=] {
      for (;;) {
        int v = rt::takeSlot(in[i]);
        if (v >= tasks * laps) {
          rt::putSlot(done, v);
          if (i + 1 < tasks) rt::putSlot(in[i + 1], v);  // pass the end on
          return;
        }
        rt::putSlot(in[(i + 1) % tasks], v + 1);
      }
    });
  rt::putSlot(in[0], 0);
  int last = rt::takeSlot(done);
  for (int i = 1; i < tasks; ++i) rt::takeSlot(done);
  return last;
}

// Takers fed in order while a task throws at them: every value arrives once, in order.
bool valuesSurviveFailures(int takers, int values) {
  std::vector<std::atomic<rt::Task*>> tasks(takers);
  std::vector<std::atomic<bool>> inFlight(takers);
  std::atomic<bool> wrong{false};
  std::atomic<int> finished{0};
  for (int k = 0; k < takers; ++k) {
    auto in = rt::newEmptySlot<int>();
    rt::forkTask([=] {
      for (int i = 0; i < values; ++i) rt::putSlot(in, i);
    });
    rt::forkTask([&, k, in] {
      rt::retainTask(rt::currentTask());
      tasks[k].store(rt::currentTask());
      for (int next = 0; next < values;) {
        try {
          if (rt::takeSlot(in) != next) wrong = true;
          ++next;
        } catch (const Poke&) {
          inFlight[k] = false;
        }
      }
      // A failure still on its way stays pending: masked, and no more waits (a wait is
      // interruptible under the mask).
      rt::setTaskMasked(true);
      finished.fetch_add(1);
    });
  }
  std::atomic<bool> throwerDone{false};
  rt::forkTask([&] {
    for (int round = 0; finished.load() < takers; ++round) {
      const int k = round % takers;
      rt::Task* target = tasks[k].load();
      if (target != nullptr && !inFlight[k].exchange(true))
        rt::throwTo(target, std::make_exception_ptr(Poke{}));
      rt::yieldTask();
    }
    throwerDone = true;
  });
  while (finished.load() < takers || !throwerDone.load()) rt::yieldTask();
  for (auto& t : tasks)
    if (rt::Task* task = t.load()) rt::releaseTask(task);
  return !wrong.load();
}

int seedCount() {
  const char* text = std::getenv("QSORTT_SHAKE_SEEDS");
  return text ? std::atoi(text) : 40;
}

std::uint64_t runShaken(std::uint64_t seed, int workers) {
  rt::shake::setSeed(seed);
  std::uint64_t fingerprint = 0;
  runInScheduler(
      [&] {
        EXPECT_EQ(sumTree(3, 0), 64 * 63 / 2);
        EXPECT_EQ(ring(8, 20), 160);
        fingerprint = rt::shake::fingerprint();
      },
      workers);
  rt::shake::setSeed(0);
  return fingerprint;
}

}  // namespace

TEST(Shake, ASeedReplaysTheSameScheduleOnOneWorker) {
  if (!RT_CHECKS) GTEST_SKIP() << "schedule shaking is in the checked builds only";
  const std::uint64_t first = runShaken(12345, 1);
  EXPECT_NE(first, 0u);
  EXPECT_EQ(runShaken(12345, 1), first) << "the same seed, another schedule";
  EXPECT_NE(runShaken(54321, 1), first) << "another seed, the same schedule";
}

TEST(Shake, SlotsSchedulerAndFailuresKeepTheirPromisesUnderManySeeds) {
  if (!RT_CHECKS) GTEST_SKIP() << "schedule shaking is in the checked builds only";
  for (int seed = 1; seed <= seedCount(); ++seed) {
    for (int workers : {1, 2, 4}) {
      SCOPED_TRACE("QSORTT_SHAKE=" + std::to_string(seed) + " workers " +
                   std::to_string(workers));
      rt::shake::setSeed(static_cast<std::uint64_t>(seed));
      runInScheduler(
          [&] {
            EXPECT_EQ(sumTree(3, 0), 64 * 63 / 2);
            EXPECT_EQ(ring(8, 10), 80);
            EXPECT_TRUE(valuesSurviveFailures(4, 100)) << "a value lost, repeated or forged";
          },
          workers);
      rt::shake::setSeed(0);
    }
  }
}
