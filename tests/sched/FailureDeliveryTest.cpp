// Failures sent to tasks from outside: never lost, never forged, never late, and never
// read from a freed record. Stress cases at 2, 4 and 8 workers, bounded in rounds; each
// one failed on the delivery that decided on state read under the worker locks and acted
// on it after the locks were gone.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "runtime/base/Failure.h"
#include "runtime/base/Settings.h"
#include "runtime/platform/SanitizerBuild.h"
#include "runtime/sched/Scheduler.h"
#include "runtime/sched/Slot.h"
#include "runtime/sched/Task.h"
#include "tests/support/SchedulerFixture.h"

using testsupport::runInScheduler;

namespace {

#if RT_SANITIZED
constexpr int kScale = 1;  // the sanitizers' cost per switch is high
#else
constexpr int kScale = 4;
#endif

// Keeps the calling thread, and the threads it starts, on two processors for its scope:
// with more workers than processors, threads are preempted in the middle of what they do,
// which widens the windows the stress cases aim at.
class OnTwoProcessors {
 public:
  OnTwoProcessors() {
    known_ = sched_getaffinity(0, sizeof before_, &before_) == 0;
    if (!known_ || CPU_COUNT(&before_) <= 2) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu)
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &two);
        ++n;
      }
    sched_setaffinity(0, sizeof two, &two);
  }
  ~OnTwoProcessors() {
    if (known_) sched_setaffinity(0, sizeof before_, &before_);
  }

 private:
  cpu_set_t before_;
  bool known_ = false;
};

// The failure the stress cases send.
class Poke : public rt::Failure {
 public:
  rt::Text render() const override { return U"poke"; }
};

// Gives way until `done()` or the deadline; false at the deadline (a hang turned failure).
template <class Done>
bool yieldUntil(Done done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    rt::yieldTask();
  }
  return true;
}

}  // namespace

class FailureDeliveryStress : public ::testing::TestWithParam<int> {};

// Takers fed by two feeders each, while three tasks and a plain thread send them failures
// (at most one in flight per taker). A failure ends a take without a value or arrives
// after it, never both: every value arrives exactly once and in its feeder's order. The
// takers mask every fifth take (waiting stays interruptible) and make blocking calls.
// (A cancellation decided under the worker locks and done after them ended a later wait
// of the same task, which then returned a value never written.)
TEST_P(FailureDeliveryStress, ValuesArriveExactlyOnceInOrderWhileFailuresStrike) {
  constexpr int kTakers = 16;
  constexpr int kFeedersEach = 2;
  const int kValues = 300 * kScale;
  struct Taker {
    std::atomic<rt::Task*> task{nullptr};
    std::atomic<bool> inFlight{false};
    std::atomic<bool> finished{false};
    std::vector<int> next = std::vector<int>(kFeedersEach, 0);  // the taker's own
    int wrong = 0;                                              // the taker's own
    std::atomic<int> poked{0};
  };
  std::vector<Taker> takers(kTakers);
  std::atomic<bool> stop{false};
  std::atomic<int> throwerTasksDone{0};

  auto throwAt = [&](std::mt19937& rng) {
    Taker& t = takers[rng() % kTakers];
    rt::Task* target = t.task.load();
    if (target == nullptr || t.finished.load() || t.inFlight.exchange(true)) return;
    rt::throwTo(target, std::make_exception_ptr(Poke{}));
  };

  runInScheduler(
      [&] {
        for (int k = 0; k < kTakers; ++k) {
          auto in = rt::newEmptySlot<int>();
          for (int f = 0; f < kFeedersEach; ++f)
            rt::forkTask([=] {
              for (int i = 0; i < kValues; ++i) rt::putSlot(in, f * 1000000 + i);
            });
          rt::forkTask([&, k, in] {
            Taker& me = takers[k];
            rt::Task* self = rt::currentTask();
            rt::retainTask(self);  // the throwers keep it until the end of the test
            me.task.store(self);
            int received = 0;
            for (int n = 0; received < kFeedersEach * kValues; ++n) {
              try {
                int v;
                if (n % 5 == 0) {
                  rt::MaskGuard masked;
                  v = rt::takeSlot(in);
                } else {
                  v = rt::takeSlot(in);
                }
                const int feeder = v / 1000000;
                if (feeder < 0 || feeder >= kFeedersEach || v % 1000000 != me.next[feeder]) {
                  ++me.wrong;
                } else {
                  ++me.next[feeder];
                }
                ++received;
                if (n % 7 == 0) rt::blockingCall([] { return ::sched_yield(); });
              } catch (const Poke&) {
                me.poked.fetch_add(1);
                me.inFlight.store(false);
              }
            }
            // A failure still on its way stays pending: masked, and no more waits (a wait
            // is interruptible under the mask).
            rt::setTaskMasked(true);
            me.finished.store(true);
          });
        }
        for (int j = 0; j < 3; ++j)
          rt::forkTask([&, j] {
            std::mt19937 rng(j + 1);
            while (!stop.load()) {
              throwAt(rng);
              for (int i = 0; i < 50; ++i) rt::switchPoint();
              rt::yieldTask();
            }
            throwerTasksDone.fetch_add(1);
          });
        std::thread plain([&] {
          std::mt19937 rng(99);
          while (!stop.load()) {
            throwAt(rng);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
          }
        });
        EXPECT_TRUE(yieldUntil([&] {
          for (const Taker& t : takers)
            if (!t.finished.load()) return false;
          return true;
        }));
        stop.store(true);
        plain.join();
        EXPECT_TRUE(yieldUntil([&] { return throwerTasksDone.load() == 3; }));
      },
      GetParam());
  int poked = 0;
  for (Taker& t : takers) {
    EXPECT_EQ(t.wrong, 0) << "values lost, repeated, reordered or never written";
    for (int f = 0; f < kFeedersEach; ++f) EXPECT_EQ(t.next[f], kValues);
    poked += t.poked.load();
    if (rt::Task* task = t.task.load()) rt::releaseTask(task);
  }
  EXPECT_GT(poked, 0) << "no failure struck: the case tested nothing";
}

// A sender may still be inside throwTo when the failure it posted has ended its target:
// spinning tasks, each stopped by a failure; the record stays allocated for the sender.
TEST_P(FailureDeliveryStress, ASenderOutlivesTheTaskItsFailureEnds) {
  constexpr int kRounds = 300;
  constexpr int kSpinners = 8;
  std::atomic<int> ended{0};
  OnTwoProcessors pinned;
  runInScheduler(
      [&] {
        auto spinning = rt::newEmptySlot<rt::Task*>();
        for (int round = 0; round < kRounds; ++round) {
          for (int i = 0; i < kSpinners; ++i)
            rt::forkTask([&, spinning] {
              struct CountEnd {
                std::atomic<int>& n;
                ~CountEnd() { n.fetch_add(1); }
              } countEnd{ended};
              rt::putSlot(spinning, rt::currentTask());
              for (;;) rt::yieldTask();  // until stopped
            });
          for (int i = 0; i < kSpinners; ++i)
            rt::throwTo(rt::takeSlot(spinning), std::make_exception_ptr(rt::TaskStopped{}));
        }
        EXPECT_TRUE(yieldUntil([&] { return ended.load() == kRounds * kSpinners; }));
      },
      GetParam(), [](rt::SchedulerConfig& s) { s.tickMs = s.timeSliceMs = 1; });
  EXPECT_EQ(ended.load(), kRounds * kSpinners);
}

// Pairs of tasks found stuck together: the first of each pair, once it has its stuck
// failure, puts into the slot the second waits on. The second then has a value or a stuck
// failure, never both (the idle check delivered from the list it made under the locks, to
// tasks that had taken their value since, or had ended).
TEST_P(FailureDeliveryStress, TheIdleCheckForgesNoFailureForATaskWokenMeanwhile) {
  constexpr int kPairs = 500;
  std::atomic<int> gotValue{0}, gotStuck{0}, forged{0}, finished{0};
  OnTwoProcessors pinned;
  runInScheduler(
      [&] {
        auto done = rt::newEmptySlot<int>();
        std::vector<rt::Slot<int>> a(kPairs), b(kPairs);
        for (int p = 0; p < kPairs; ++p) {
          a[p] = rt::newEmptySlot<int>();
          b[p] = rt::newEmptySlot<int>();
        }
        // Spawners spread over the workers fork the pairs, so that the idle check finds
        // them on every worker and the first ones run while it is still delivering. The
        // second of each pair waits first: the check reaches it after the first.
        constexpr int kSpawners = 8;
        for (int sp = 0; sp < kSpawners; ++sp)
          rt::forkTask([=, &gotValue, &gotStuck, &forged, &finished] {
            for (int i = 0; i < 100000; ++i) rt::switchPoint();  // long enough to be dealt
            for (int p = sp; p < kPairs; p += kSpawners)
              rt::forkTask([=, &gotValue, &gotStuck, &forged, &finished] {
                bool value = false;
                try {
                  rt::takeSlot(b[p]);
                  value = true;
                  gotValue.fetch_add(1);
                } catch (const rt::BlockedIndefinitelyOnSlot&) {
                  gotStuck.fetch_add(1);
                }
                try {
                  for (int i = 0; i < 20; ++i) rt::yieldTask();  // room for a late failure
                } catch (const rt::BlockedIndefinitelyOnSlot&) {
                  if (value) forged.fetch_add(1);
                }
                finished.fetch_add(1);
              });
            for (int p = sp; p < kPairs; p += kSpawners)
              rt::forkTask([=, &finished] {
                try {
                  rt::takeSlot(a[p]);  // nothing ever puts here
                } catch (const rt::BlockedIndefinitelyOnSlot&) {
                  rt::putSlot(b[p], 1);
                }
                finished.fetch_add(1);
              });
          });
        // The main task waits too, and is found stuck with the pairs: it waits again until
        // every pair has finished.
        while (finished.load() < 2 * kPairs) {
          try {
            rt::takeSlot(done);
          } catch (const rt::BlockedIndefinitelyOnSlot&) {
          }
        }
      },
      GetParam(), [](rt::SchedulerConfig& s) {
        s.tickMs = 1;
        s.idleIntervalMs = 4;
      });
  EXPECT_EQ(gotValue.load() + gotStuck.load(), kPairs) << gotValue.load() << " had their value";
  EXPECT_EQ(forged.load(), 0) << "a task that had its value was sent the stuck failure too";
}

// A failure sent to a task that is not running (inside a blocking call, while another task
// runs on its worker) is raised at the task's next switch point, not a whole slice later
// or never: with the timer off nothing else would make it give way.
TEST_P(FailureDeliveryStress, AFailureReachesATaskBackFromABlockingCallAtItsNextSwitchPoint) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::atomic<bool> raised{false};
  std::atomic<rt::Task*> target{nullptr};
  runInScheduler(
      [&] {
        auto ready = rt::newEmptySlot<int>();
        rt::forkTask([&, ready] {
          rt::retainTask(rt::currentTask());
          target.store(rt::currentTask());
          rt::putSlot(ready, 0);
          try {
            char c;
            rt::blockingCall([&] { return ::read(fds[0], &c, 1); });
            // Back on its worker; the failure is raised at the first switch point.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (std::chrono::steady_clock::now() < deadline) rt::switchPoint();
          } catch (const Poke&) {
            raised.store(true);
          }
        });
        rt::takeSlot(ready);
        // Computes on the target's worker until the target has its failure: without the
        // failure raised, this would compute for ever (the deadline makes it a failure).
        rt::forkTask([&] {
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
          while (!raised.load() && std::chrono::steady_clock::now() < deadline)
            rt::switchPoint();
        });
        std::thread sender([&] {
          while (target.load() == nullptr) std::this_thread::yield();
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          rt::throwTo(target.load(), std::make_exception_ptr(Poke{}));
          char c = 'x';
          (void)!::write(fds[1], &c, 1);  // the blocking call returns
        });
        EXPECT_TRUE(yieldUntil([&] { return raised.load(); }, std::chrono::seconds(40)));
        sender.join();
      },
      GetParam(), [](rt::SchedulerConfig& s) {
        s.tickMs = 0;  // no timer: no time slices, no idle check
        s.workSharing = false;
      });
  EXPECT_TRUE(raised.load());
  if (rt::Task* t = target.load()) rt::releaseTask(t);
  close(fds[0]);
  close(fds[1]);
}

INSTANTIATE_TEST_SUITE_P(Workers, FailureDeliveryStress, ::testing::Values(2, 4, 8));

namespace {

// Runs a scheduler whose masked main task forks a little and ends, while a plain thread
// keeps taking the main task's record and sending it a failure, as the console interrupt
// does; the sender stops once the main task has ended, before the scheduler is shut down.
void raceSenderAgainstTheEndOfTheMainTask(int workers) {
  rt::SchedulerConfig config;
  config.workerCount = static_cast<std::uint32_t>(workers);
  rt::startScheduler(config);
  std::atomic<bool> ended{false};
  std::thread sender([&] {
    while (!ended.load()) {
      if (rt::Task* t = rt::retainMainTask()) {
        rt::throwTo(t, std::make_exception_ptr(rt::UserInterrupt{}));
        rt::releaseTask(t);
      }
    }
  });
  rt::runMainTask([] {
    rt::setTaskMasked(true);  // the failures stay pending: the task ends as they arrive
    for (int i = 0; i < 20; ++i) {
      rt::forkTask([] {});
      rt::switchPoint();
    }
  });
  ended.store(true);
  sender.join();
  rt::shutdownSchedulerForTests();
}

}  // namespace

TEST(FailureDelivery, SendersRacingTheEndOfTheMainTaskReadNoFreedRecord) {
  for (int workers : {1, 4})
    for (int round = 0; round < 100; ++round) raceSenderAgainstTheEndOfTheMainTask(workers);
}
