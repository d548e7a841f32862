// Slots: FIFO order of takers and putters, hand-over, readSlot, newFullSlot, failures
// that end a wait, across worker counts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/sched/Scheduler.h"
#include "runtime/sched/Slot.h"
#include "tests/support/SchedulerFixture.h"

using testsupport::runInScheduler;

// Order-sensitive cases keep every task on the main task's worker (no work sharing), so
// that yielding lets each forked task reach its wait before the next one starts.
const auto kNoSharing = [](rt::SchedulerConfig& s) { s.workSharing = false; };

class SlotTest : public ::testing::TestWithParam<int> {};

TEST_P(SlotTest, TakeWaitsForPutAndLeavesSlotEmpty) {
  runInScheduler(
      [] {
        auto slot = rt::newEmptySlot<int>();
        auto got = rt::newEmptySlot<int>();
        rt::forkTask([=] { rt::putSlot(got, rt::takeSlot(slot)); });
        rt::forkTask([=] { rt::putSlot(got, rt::takeSlot(slot) + 100); });
        rt::yieldTask();  // both takers wait now
        rt::putSlot(slot, 1);
        EXPECT_EQ(rt::takeSlot(got), 1);  // the first taker got the first value
        rt::putSlot(slot, 2);
        EXPECT_EQ(rt::takeSlot(got), 102);
      },
      GetParam(), kNoSharing);
}

TEST_P(SlotTest, PuttersAreServedInOrderAndHandOverDirectly) {
  runInScheduler(
      [] {
        auto slot = rt::newFullSlot<std::string>("first");
        auto done = rt::newEmptySlot<int>();
        for (int i = 0; i < 3; ++i) {
          rt::forkTask([=] {
            rt::putSlot(slot, "p" + std::to_string(i));
            rt::putSlot(done, i);
          });
          rt::yieldTask();  // putter i waits before putter i+1 starts
        }
        EXPECT_EQ(rt::takeSlot(slot), "first");
        // The first waiting putter's value moved into the slot and its put completed.
        EXPECT_EQ(rt::takeSlot(done), 0);
        EXPECT_EQ(rt::takeSlot(slot), "p0");
        EXPECT_EQ(rt::takeSlot(slot), "p1");
        EXPECT_EQ(rt::takeSlot(slot), "p2");
        EXPECT_EQ(rt::takeSlot(done), 1);
        EXPECT_EQ(rt::takeSlot(done), 2);
      },
      GetParam(), kNoSharing);
}

TEST_P(SlotTest, ReadSlotLeavesTheValueAndWaitsOnEmpty) {
  runInScheduler(
      [] {
        auto full = rt::newFullSlot(7);
        EXPECT_EQ(rt::readSlot(full), 7);
        EXPECT_EQ(rt::readSlot(full), 7);
        EXPECT_EQ(rt::takeSlot(full), 7);

        auto empty = rt::newEmptySlot<int>();
        auto seen = rt::newEmptySlot<int>();
        rt::forkTask([=] { rt::putSlot(seen, rt::readSlot(empty)); });
        rt::yieldTask();
        rt::putSlot(empty, 9);
        EXPECT_EQ(rt::takeSlot(seen), 9);
        EXPECT_EQ(rt::takeSlot(empty), 9);  // the reader put it back
      },
      GetParam(), kNoSharing);
}

TEST_P(SlotTest, ManyTasksPassValuesWithoutLossOrDuplication) {
  runInScheduler(
      [] {
        constexpr int kProducers = 50, kEach = 200;
        auto slot = rt::newEmptySlot<int>();
        auto sum = rt::newEmptySlot<long>();
        for (int p = 0; p < kProducers; ++p)
          rt::forkTask([=] {
            for (int i = 1; i <= kEach; ++i) rt::putSlot(slot, i);
          });
        rt::forkTask([=] {
          long total = 0;
          for (int i = 0; i < kProducers * kEach; ++i) total += rt::takeSlot(slot);
          rt::putSlot(sum, total);
        });
        EXPECT_EQ(rt::takeSlot(sum), long{kProducers} * kEach * (kEach + 1) / 2);
      },
      GetParam());
}

TEST_P(SlotTest, FailureEndsAWaitWithoutLosingAValue) {
  runInScheduler(
      [] {
        auto slot = rt::newEmptySlot<int>();
        auto outcome = rt::newEmptySlot<std::string>();
        rt::Task* waiter = nullptr;
        auto who = rt::newEmptySlot<rt::Task*>();
        rt::forkTask([=] {
          rt::putSlot(who, rt::currentTask());
          rt::MaskGuard masked;  // waiting stays interruptible under the mask
          try {
            rt::takeSlot(slot);
            rt::putSlot(outcome, std::string("value"));
          } catch (const rt::ErrorCall& e) {
            rt::putSlot(outcome, rt::textToUtf8(e.message()));
          }
        });
        waiter = rt::takeSlot(who);
        rt::yieldTask();
        rt::throwTo(waiter, std::make_exception_ptr(rt::ErrorCall(U"stop")));
        EXPECT_EQ(rt::takeSlot(outcome), "stop");
        rt::putSlot(slot, 5);                // nobody waits any more: the value stays
        EXPECT_EQ(rt::takeSlot(slot), 5);
      },
      GetParam(), kNoSharing);
}

// Plain threads and tasks use the same slots at once. With one worker the thread serving
// it takes a slot's lock on its own path (no locked instruction) and every other thread on
// the other, and after enough of them the slot gives its bias up: no value is lost or
// passed twice on either side of that.
TEST_P(SlotTest, TasksAndPlainThreadsShareSlotsWithoutLossOrDuplication) {
  runInScheduler(
      [] {
        constexpr int kEach = 3000;
        constexpr long kSum = long{kEach} * (kEach + 1) / 2;
        auto slot = rt::newEmptySlot<int>();
        auto done = rt::newEmptySlot<int>();
        std::atomic<long> plainTaken{0};
        std::thread plainPutter([=] {
          for (int i = 1; i <= kEach; ++i) rt::putSlot(slot, i);
        });
        std::thread plainTaker([=, &plainTaken] {
          long total = 0;
          for (int i = 0; i < kEach; ++i) total += rt::takeSlot(slot);
          plainTaken.store(total);
        });
        rt::forkTask([=] {
          for (int i = 1; i <= kEach; ++i) rt::putSlot(slot, i);
          rt::putSlot(done, 0);
        });
        long taken = 0;
        for (int i = 0; i < kEach; ++i) taken += rt::takeSlot(slot);
        rt::takeSlot(done);
        plainPutter.join();
        plainTaker.join();
        EXPECT_EQ(taken + plainTaken.load(), 2 * kSum);
      },
      GetParam(),
      // The idle check sees tasks only: while a plain thread is slow to start (under Wine,
      // at times for longer than the idle interval), the main task waiting for its values
      // would rightly be found stuck, and its failure would end the run.
      [](rt::SchedulerConfig& s) { s.idleIntervalMs = 0; });
}

// Two plain threads pass a value back and forth through two slots, so that nearly every
// operation waits and is ended by the other thread: a wake-up lost once leaves both
// threads waiting for good. (Waiting on std::atomic<bool>::wait lost one every few
// thousand waits under mingw-w64's library.) A run still going after a minute has lost
// one: the test says where and leaves the two threads behind.
TEST(SlotPlainThreads, PingPongLosesNoWakeUp) {
  runInScheduler([] {
    constexpr int kRounds = 20000;
    auto ping = rt::newEmptySlot<int>();
    auto pong = rt::newEmptySlot<int>();
    struct Progress {
      std::atomic<int> server{0}, client{0};
      std::atomic<bool> wrong{false}, finished{false};
    };
    auto progress = std::make_shared<Progress>();
    std::thread server([=] {
      for (int i = 0; i < kRounds; ++i) {
        rt::putSlot(pong, rt::takeSlot(ping) + 1);
        progress->server.store(i + 1);
      }
    });
    std::thread client([=] {
      for (int i = 0; i < kRounds; ++i) {
        rt::putSlot(ping, i);
        if (rt::takeSlot(pong) != i + 1) progress->wrong.store(true);
        progress->client.store(i + 1);
      }
      progress->finished.store(true);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!progress->finished.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!progress->finished.load()) {
      ADD_FAILURE() << "a wake-up was lost: the server waits after " << progress->server.load()
                    << " rounds, the client after " << progress->client.load() << " of "
                    << kRounds;
      server.detach();
      client.detach();
      return;
    }
    server.join();
    client.join();
    EXPECT_FALSE(progress->wrong.load());
  });
}

INSTANTIATE_TEST_SUITE_P(Workers, SlotTest, ::testing::Values(1, 2, 8));
