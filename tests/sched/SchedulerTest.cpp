// The scheduler: the bound main task, interleaving by time slices, fork order, blocking
// calls, the idle check, stack overflow and many blocked tasks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/platform/Signals.h"
#include "runtime/sched/Counters.h"
#include "runtime/sched/Scheduler.h"
#include "runtime/sched/Slot.h"
#include "runtime/sched/stacks/StackPool.h"
#include "tests/support/SchedulerFixture.h"

using testsupport::runInScheduler;

namespace {

#if defined(__SANITIZE_THREAD__) || defined(QSORTT_TSAN)
constexpr int kManyTasks = 1000;  // the race detector's per-fiber state is large
#else
constexpr int kManyTasks = 100000;
#endif

// Burns CPU for `ms` milliseconds of wall time, passing switch points all along.
void compute(int ms, const std::function<void()>& each) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 1000; ++i) rt::switchPoint();
    each();
  }
}

}  // namespace

class SchedulerWorkers : public ::testing::TestWithParam<int> {};

TEST_P(SchedulerWorkers, MainTaskRunsOnlyOnTheMainThread) {
  const auto mainThread = std::this_thread::get_id();
  std::atomic<int> forkedOnMain{0}, mainElsewhere{0};
  runInScheduler(
      [&] {
        auto done = rt::newEmptySlot<int>();
        for (int round = 0; round < 20; ++round) {
          for (int i = 0; i < 16; ++i)
            rt::forkTask([&, done] {
              for (int k = 0; k < 5; ++k) {
                if (std::this_thread::get_id() == mainThread) ++forkedOnMain;
                rt::yieldTask();
              }
              rt::putSlot(done, 1);
            });
          for (int i = 0; i < 16; ++i) {
            rt::takeSlot(done);  // the main task waits, then resumes
            if (std::this_thread::get_id() != mainThread) ++mainElsewhere;
          }
          EXPECT_TRUE(rt::onMainTask());
        }
      },
      GetParam());
  EXPECT_EQ(forkedOnMain, 0);
  EXPECT_EQ(mainElsewhere, 0);
}

TEST_P(SchedulerWorkers, ForkedTasksRunWhileTheMainTaskIsInABlockingCall) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  runInScheduler(
      [&] {
        rt::forkTask([&] {
          compute(20, [] {});
          char c = 'x';
          rt::blockingCall([&] { return write(fds[1], &c, 1); });
        });
        char c = 0;
        // Only the forked task can end this read; it runs while the main task blocks.
        ssize_t n = rt::blockingCall([&] { return read(fds[0], &c, 1); });
        EXPECT_EQ(n, 1);
        EXPECT_EQ(c, 'x');
      },
      GetParam());
  close(fds[0]);
  close(fds[1]);
}

// Identifiers follow creation order: each task's own identifier is the one its fork
// returned, forks made one after another get increasing ones, and tasks forking at the
// same time on different workers never get the same one.
TEST_P(SchedulerWorkers, TaskIdentifiersFollowCreationOrder) {
  constexpr int kForkers = 8;
  constexpr int kForksEach = 200;
  std::vector<std::vector<rt::TaskId>> returned(kForkers);
  std::vector<std::vector<rt::TaskId>> seen(kForkers, std::vector<rt::TaskId>(kForksEach));
  runInScheduler(
      [&] {
        const rt::TaskId mainId = rt::currentTaskId();
        auto done = rt::newEmptySlot<int>();
        for (int f = 0; f < kForkers; ++f) {
          const rt::TaskId forkerId = rt::forkTask([&, f, done] {
            auto childDone = rt::newEmptySlot<int>();
            for (int i = 0; i < kForksEach; ++i)
              returned[f].push_back(rt::forkTask([&, f, i, childDone] {
                seen[f][i] = rt::currentTaskId();
                rt::putSlot(childDone, 0);
              }));
            for (int i = 0; i < kForksEach; ++i) rt::takeSlot(childDone);
            rt::putSlot(done, 0);
          });
          EXPECT_GT(forkerId, mainId);
        }
        for (int f = 0; f < kForkers; ++f) rt::takeSlot(done);
      },
      GetParam());
  std::set<rt::TaskId> all;
  for (int f = 0; f < kForkers; ++f) {
    EXPECT_EQ(returned[f], seen[f]);
    EXPECT_TRUE(std::is_sorted(returned[f].begin(), returned[f].end()));
    all.insert(returned[f].begin(), returned[f].end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kForkers * kForksEach));
}

// A fork that follows another task's fork, through a slot and across workers, gets a
// larger identifier, while a third task forks beside them: each thread numbers
// from blocks it reserved, and a block that another thread has reserved past must not be
// used after that thread's forks.
TEST_P(SchedulerWorkers, AForkAfterAnotherTasksForkGetsALargerIdentifier) {
  static constexpr int kRounds = 300;
  std::vector<std::pair<rt::TaskId, rt::TaskId>> outOfOrder;
  runInScheduler(
      [&] {
        auto toA = rt::newEmptySlot<rt::TaskId>();
        auto toB = rt::newEmptySlot<rt::TaskId>();
        auto done = rt::newEmptySlot<int>();
        std::atomic<bool> stop{false};
        // Each side forks, passes its new task's identifier on, and checks the next one it
        // is passed against its own last.
        auto side = [&](rt::Slot<rt::TaskId> in, rt::Slot<rt::TaskId> out, bool starts) {
          rt::TaskId mine = 0;
          for (int i = 0; i < kRounds; ++i) {
            if (!starts || i > 0) {
              const rt::TaskId theirs = rt::takeSlot(in);
              if (theirs <= mine) outOfOrder.emplace_back(mine, theirs);
              mine = rt::forkTask([] {});
              if (mine <= theirs) outOfOrder.emplace_back(theirs, mine);
            } else {
              mine = rt::forkTask([] {});
            }
            rt::putSlot(out, mine);
          }
          rt::putSlot(done, 0);
        };
        rt::forkTask([=] { side(toA, toB, true); });
        rt::forkTask([=] { side(toB, toA, false); });
        rt::forkTask([&stop, done] {
          for (int i = 0; i < kRounds && !stop.load(std::memory_order_relaxed); ++i)
            rt::forkTask([] {});
          rt::putSlot(done, 0);
        });
        rt::takeSlot(done);
        rt::takeSlot(done);
        rt::takeSlot(toA);  // the last identifier the first side passed on
        stop.store(true, std::memory_order_relaxed);
        rt::takeSlot(done);
      },
      GetParam());
  EXPECT_TRUE(outOfOrder.empty()) << outOfOrder.size() << " out of order, first: "
                                  << outOfOrder.front().first << " then "
                                  << outOfOrder.front().second;
}

namespace {

// The 10-ary tree of tasks: each node forks ten children and sums what they put.
void sumTree(const rt::Slot<std::int64_t>& out, std::int64_t first, std::int64_t leaves) {
  if (leaves == 1) {
    rt::putSlot(out, first);
    return;
  }
  const std::int64_t part = leaves / 10;
  rt::Slot<std::int64_t> parts[10];
  for (int i = 0; i < 10; ++i) {
    parts[i] = rt::newEmptySlot<std::int64_t>();
    rt::forkTask([p = parts[i], n = first + i * part, part] { sumTree(p, n, part); });
  }
  std::int64_t sum = 0;
  for (const auto& p : parts) sum += rt::takeSlot(p);
  rt::putSlot(out, sum);
}

}  // namespace

// A wide tree of tasks: queues thousands long, tasks dealt to idle workers and woken from
// other workers. Every leaf is counted once.
TEST_P(SchedulerWorkers, AWideTreeOfTasksSumsEveryLeafOnce) {
  constexpr std::int64_t kLeaves = kManyTasks / 10;
  std::int64_t sum = 0;
  runInScheduler(
      [&] {
        auto out = rt::newEmptySlot<std::int64_t>();
        rt::forkTask([out] { sumTree(out, 0, kLeaves); });
        sum = rt::takeSlot(out);
      },
      GetParam());
  EXPECT_EQ(sum, kLeaves * (kLeaves - 1) / 2);
}

// Pulses of wake-ups: a driver forks many tasks that wait on their own slots, fills all
// the slots at once and collects the answers, pulse after pulse. Queues grow long and
// shrink again from both ends (run from the front, dealt from the back to idle workers)
// while tasks of the pulse before end. Every task answers once (and the sanitizer builds
// see that nothing is read from a task that has left a queue).
TEST_P(SchedulerWorkers, PulsesOfWakeUpsReachEveryTaskOnce) {
  static constexpr int kTasks = kManyTasks >= 100000 ? 100 : 20;
  static constexpr int kPulses = kManyTasks >= 100000 ? 300 : 20;
  std::atomic<int> answered{0};
  runInScheduler(
      [&] {
        auto finished = rt::newEmptySlot<int>();
        rt::forkTask([&answered, finished] {
          auto back = rt::newEmptySlot<int>();
          std::vector<rt::Slot<int>> go(kTasks);
          for (int p = 0; p < kPulses; ++p) {
            for (auto& g : go) {
              g = rt::newEmptySlot<int>();
              rt::forkTask([&answered, g, back, p] {
                if (rt::takeSlot(g) == p) answered.fetch_add(1, std::memory_order_relaxed);
                rt::putSlot(back, 0);
              });
            }
            for (const auto& g : go) rt::putSlot(g, p);
            for (int i = 0; i < kTasks; ++i) rt::takeSlot(back);
          }
          rt::putSlot(finished, 0);
        });
        rt::takeSlot(finished);
      },
      GetParam());
  EXPECT_EQ(answered.load(), kTasks * kPulses);
}

// Wake-ups that cross workers reach a worker whose thread has gone to sleep, or which has
// no thread while its only task sits in a blocking call: pairs of tasks pass a value back
// and forth, and now and then pause in a blocking call longer than an idle worker spins.
// A wake-up lost on the way would leave both of a pair waiting, found stuck.
TEST_P(SchedulerWorkers, WakeUpsReachWorkersThatSleepOrHaveNoThread) {
  runInScheduler(
      [] {
        constexpr int kPairs = 6;
        constexpr int kRounds = 40;
        auto done = rt::newEmptySlot<int>();
        for (int p = 0; p < kPairs; ++p) {
          auto ping = rt::newEmptySlot<int>();
          auto pong = rt::newEmptySlot<int>();
          rt::forkTask([=] {
            for (int r = 0; r < kRounds; ++r) {
              if (r % 5 == p % 5)
                rt::blockingCall([] {
                  std::this_thread::sleep_for(std::chrono::microseconds(300));
                  return 0;
                });
              rt::putSlot(ping, r);
              EXPECT_EQ(rt::takeSlot(pong), r + 1);
            }
            rt::putSlot(done, 1);
          });
          rt::forkTask([=] {
            for (int r = 0; r < kRounds; ++r) {
              const int v = rt::takeSlot(ping);
              if (r % 7 == p % 7)
                rt::blockingCall([] {
                  std::this_thread::sleep_for(std::chrono::microseconds(300));
                  return 0;
                });
              rt::putSlot(pong, v + 1);
            }
          });
        }
        for (int p = 0; p < kPairs; ++p) rt::takeSlot(done);
      },
      GetParam());
}

INSTANTIATE_TEST_SUITE_P(Workers, SchedulerWorkers, ::testing::Values(1, 2, 8));

// Fresh pages are what this costs (one stack page per blocked task), so it runs once per
// scheduler shape that matters rather than for every worker count.
TEST(Scheduler, ManyTasksCanBeBlockedAtOnce) {
  for (int workers : {1, 8}) {
  runInScheduler(
      [&] {
        auto gate = rt::newEmptySlot<int>();
        auto done = rt::newEmptySlot<int>();
        for (int i = 0; i < kManyTasks; ++i)
          rt::forkTask([=] { rt::putSlot(done, rt::takeSlot(gate)); });
        long sum = 0;
        for (int i = 0; i < kManyTasks; ++i) rt::putSlot(gate, 1);
        for (int i = 0; i < kManyTasks; ++i) sum += rt::takeSlot(done);
        EXPECT_EQ(sum, kManyTasks);
        EXPECT_GE(rt::schedulerStats().peakLiveTasks, static_cast<std::uint64_t>(kManyTasks / 2));
      },
      workers);
  }
}

// Two tasks that never wait, on one worker: each computes (passing switch points) until the
// running task has changed six times. Only the ends of time slices can change it, so
// without them the first task would compute for ever (the generous deadline turns that
// into a failure instead of a hang; nothing here depends on how long a slice takes).
TEST(Scheduler, TwoComputingTasksOnOneWorkerAreInterleaved) {
  constexpr int kTurns = 6;
  std::atomic<int> changes{0};
  std::atomic<int> last{0};
  runInScheduler(
      [&] {
        auto done = rt::newEmptySlot<int>();
        for (int id = 1; id <= 2; ++id)
          rt::forkTask([&, id, done] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (changes.load() < kTurns && std::chrono::steady_clock::now() < deadline) {
              for (int i = 0; i < 1000; ++i) rt::switchPoint();
              if (last.exchange(id) != id) ++changes;
            }
            rt::putSlot(done, id);
          });
        rt::takeSlot(done);
        rt::takeSlot(done);
      },
      1, [](rt::SchedulerConfig& s) { s.tickMs = s.timeSliceMs = 1; });
  EXPECT_GE(changes.load(), kTurns);
}

TEST(Scheduler, AForkedTaskRunsWhenItsParentGivesWay) {
  std::vector<std::string> log;
  runInScheduler([&] {
    rt::forkTask([&] { log.push_back("child"); });
    log.push_back("parent before");
    rt::switchPoint();  // the fork asked for a switch: the child runs now
    log.push_back("parent after");
  });
  EXPECT_EQ(log, (std::vector<std::string>{"parent before", "child", "parent after"}));
}

TEST(Scheduler, MainTaskWaitingOnAnUnreachableSlotIsFoundStuck) {
  for (int workers : {1, 4}) {
    bool stuck = false;
    runInScheduler(
        [&] {
          try {
            rt::takeSlot(rt::newEmptySlot<int>());
          } catch (const rt::BlockedIndefinitelyOnSlot& f) {
            stuck = rt::textToUtf8(f.render()) ==
                    "thread blocked indefinitely in an MVar operation";
          }
        },
        workers, [](rt::SchedulerConfig& s) { s.idleIntervalMs = 50; });
    EXPECT_TRUE(stuck) << workers << " workers";
  }
}

// A task that catches the stuck-task failure and waits again is found stuck again. (The
// tick that asks for the check wakes a sleeping serving thread and pauses the timer. The
// woken thread could run the check and start the task before the tick had marked the timer
// paused; that start found nothing to resume, the pause took effect after it, and the
// second wait was never checked: the run hung.)
TEST(Scheduler, ATaskFoundStuckThatWaitsAgainIsFoundStuckAgain) {
  for (int workers : {1, 4}) {
    int found = 0;
    runInScheduler(
        [&] {
          // A task forked and joined first starts a worker thread (with one worker, the
          // threads that serve it then share one processor: the woken thread runs at once).
          auto joined = rt::newEmptySlot<int>();
          rt::forkTask([=] { rt::putSlot(joined, 1); });
          rt::takeSlot(joined);
          for (int round = 0; round < 3; ++round) {
            try {
              rt::takeSlot(rt::newEmptySlot<int>());
            } catch (const rt::BlockedIndefinitelyOnSlot&) {
              ++found;
            }
          }
        },
        workers, [](rt::SchedulerConfig& s) { s.idleIntervalMs = 20; });
    EXPECT_EQ(found, 3) << workers << " workers";
  }
}

// A burst of tasks leaves its stacks pooled for reuse while the runtime is busy; once it
// has gone idle, the pool keeps only a small reserve.
TEST(Scheduler, PooledStacksAreGivenBackWhenTheRuntimeGoesIdle) {
  constexpr int kBurst = 3000;
  std::size_t pooledAfterBurst = 0;
  std::size_t pooledWhenIdle = 0;
  runInScheduler(
      [&] {
        auto gate = rt::newEmptySlot<int>();
        auto done = rt::newEmptySlot<int>();
        for (int i = 0; i < kBurst; ++i)
          rt::forkTask([=] { rt::putSlot(done, rt::takeSlot(gate)); });
        for (int i = 0; i < kBurst; ++i) rt::putSlot(gate, 1);
        for (int i = 0; i < kBurst; ++i) rt::takeSlot(done);
        // The woken tasks are still queued: one forked behind them runs after they ended.
        auto last = rt::newEmptySlot<int>();
        rt::forkTask([=] { rt::putSlot(last, 0); });
        rt::takeSlot(last);
        pooledAfterBurst = rt::StackPool::sharedCount();
        // Nothing runs: the runtime goes idle, twice. A thread that handed the worker on
        // gives its own cache of stacks to the pool just before it sleeps; on a loaded
        // machine it can be held up past the first idle check's trim, and the second trims
        // what it brought.
        for (int round = 0; round < 2; ++round) {
          try {
            rt::takeSlot(rt::newEmptySlot<int>());
          } catch (const rt::BlockedIndefinitelyOnSlot&) {
          }
        }
        pooledWhenIdle = rt::StackPool::sharedCount();
      },
      1, [](rt::SchedulerConfig& s) { s.idleIntervalMs = 50; });
  EXPECT_GE(pooledAfterBurst, static_cast<std::size_t>(kBurst / 2));
  EXPECT_GT(pooledAfterBurst, rt::StackPool::idleReserve());
  EXPECT_LE(pooledWhenIdle, rt::StackPool::idleReserve());
}

namespace {
// Frames of about 1 KB down to `depth`, then `f` there; each frame checks its own bytes on
// the way back.
template <class F>
__attribute__((noinline)) bool deepThen(int depth, F f) {
  volatile char pad[1000];
  for (int i = 0; i < 1000; i += 100) pad[i] = static_cast<char>(depth + i);
  const bool inner = depth > 0 ? deepThen(depth - 1, f) : f();
  for (int i = 0; i < 1000; i += 100)
    if (pad[i] != static_cast<char>(depth + i)) return false;
  return inner;
}
}  // namespace

// The wake-up signal (the one that ends the main thread's blocking reads) arriving during
// a blocking call made 40 frames down, with the task's stack spread over segments: the
// call returns with EINTR, the handler having run on the thread's alternate stack, and the
// task goes on with its frames intact.
TEST(Scheduler, AWakeUpSignalEndsABlockingCallMadeDeepInTheStack) {
  rt::platform::initSignals();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  runInScheduler(
      [&] {
        int err = 0;
        std::thread waker([] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          rt::platform::wakeMainThread();
        });
        const bool intact = deepThen(40, [&] {
          char c;
          const ssize_t n = rt::blockingCall([&] { return read(fds[0], &c, 1); });
          err = n < 0 ? errno : 0;
          return n < 0;
        });
        rt::platform::stopWakingMainThread();
        waker.join();
        EXPECT_TRUE(intact);
        EXPECT_EQ(err, EINTR);
      },
      1, [](rt::SchedulerConfig& s) { s.maxStackBytes = 64 * 1024; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a wake-up in flight lands
  close(fds[0]);
  close(fds[1]);
}

TEST(Scheduler, ATaskBlockedInTheOsKeepsWaitersAlive) {
  // While a task sits in a blocking call it may still put into any slot, so the waiting
  // main task is not stuck, however long the runtime stays idle.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  runInScheduler(
      [&] {
        auto slot = rt::newEmptySlot<int>();
        rt::forkTask([&, slot] {
          char c;
          rt::blockingCall([&] { return read(fds[0], &c, 1); });
          rt::putSlot(slot, 42);
        });
        std::thread late([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          char c = 'x';
          (void)!write(fds[1], &c, 1);
        });
        EXPECT_EQ(rt::takeSlot(slot), 42);
        late.join();
      },
      1, [](rt::SchedulerConfig& s) { s.idleIntervalMs = 40; });
  close(fds[0]);
  close(fds[1]);
}

namespace {
int depthReached = 0;
volatile int depthLimit = 1 << 30;  // never reached: the stack ends first
int recurse(int depth) {
  rt::switchPoint();
  depthReached = depth;
  volatile char pad[256];
  pad[0] = static_cast<char>(depth);
  if (depth >= depthLimit) return pad[0];
  return recurse(depth + 1) + pad[0];
}
}  // namespace

TEST(Scheduler, DeepRecursionRaisesStackOverflowNotACrash) {
  for (int workers : {1, 2}) {
    bool overflow = false;
    runInScheduler(
        [&] {
          try {
            recurse(0);
          } catch (const rt::StackOverflow&) {
            overflow = true;
          }
          // The task goes on normally after unwinding, and can overflow again.
          try {
            recurse(0);
          } catch (const rt::StackOverflow&) {
          }
        },
        workers, [](rt::SchedulerConfig& s) { s.maxStackBytes = 256 * 1024; });
    EXPECT_TRUE(overflow);
    EXPECT_GT(depthReached, 100);
  }
}

namespace {
std::atomic<int> reportedOverflows{0};
void countingReporter(const rt::Failure& f) {
  if (dynamic_cast<const rt::StackOverflow*>(&f)) ++reportedOverflows;
}
}  // namespace

TEST(Scheduler, StackOverflowInAForkedTaskEndsOnlyThatTask) {
  reportedOverflows = 0;
  rt::setForkedFailureReporter(countingReporter);
  runInScheduler(
      [&] {
        auto done = rt::newEmptySlot<int>();
        rt::forkTask([=] {
          recurse(0);
          rt::putSlot(done, 1);  // never reached
        });
        rt::forkTask([=] { rt::putSlot(done, 2); });
        EXPECT_EQ(rt::takeSlot(done), 2);
        // The first task may have given way in the middle of its recursion (a time slice
        // ended): it is still ready, and ends with its report.
        while (reportedOverflows.load() == 0) rt::yieldTask();
      },
      1, [](rt::SchedulerConfig& s) { s.maxStackBytes = 128 * 1024; });
  rt::setForkedFailureReporter(nullptr);
  EXPECT_EQ(reportedOverflows, 1);
}

// A failure sent to a task inside a blocking call is raised at its first switch point after
// the call, also when another task of its worker took the flag its sender raised while the
// call lasted. With the timer off, no time slice ends to raise it later.
TEST(Scheduler, AFailureSentDuringABlockingCallIsRaisedAfterIt) {
  struct Sent {};
  bool raised = false;
  runInScheduler(
      [&] {
        rt::Task* self = rt::currentTask();
        std::atomic<bool> inCall{false}, sent{false}, flagTaken{false};
        rt::Slot<int> release = rt::newEmptySlot<int>();
        rt::forkTask([&, release] {
          // Passes switch points until the failure has been sent, and some more: the
          // worker's flag is taken here (this task has nothing pending, so it goes on).
          while (!sent.load()) rt::switchPoint();
          for (int i = 0; i < 1000; ++i) rt::switchPoint();
          flagTaken = true;
          rt::takeSlot(release);
        });
        std::thread sender([&] {
          while (!inCall.load()) std::this_thread::yield();
          rt::throwTo(self, std::make_exception_ptr(Sent{}));
          sent = true;
        });
        rt::blockingCall([&] {
          inCall = true;
          while (!flagTaken.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return 0;
        });
        try {
          for (int i = 0; i < 1000; ++i) rt::switchPoint();
        } catch (const Sent&) {
          raised = true;
        }
        sender.join();
        rt::putSlot(release, 1);
      },
      1,
      [](rt::SchedulerConfig& s) {
        s.tickMs = 0;
        s.timeSliceMs = 0;
        s.idleIntervalMs = 0;
        s.ticksPerSlice = 0;
      });
  EXPECT_TRUE(raised);
}

// The runtime's threads carry names that gdb, top -H and perf show: the worker threads
// qsortt-w<k>, and the signal thread, which also runs the timer, qsortt-sigtimer. Each
// thread names itself as its first act, so a thread just started may not have yet: the
// test looks again for a while.
TEST(Scheduler, RuntimeThreadsAreNamed) {
  runInScheduler(
      [] {
        const rt::Slot<int> done = rt::newEmptySlot<int>();
        rt::forkTask([done] { rt::putSlot(done, 0); });  // starts the timer
        rt::takeSlot(done);
        std::multiset<std::string> names;
        for (int attempt = 0; attempt < 500; ++attempt) {
          names.clear();
          for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(entry.path() / "comm");
            std::string name;
            std::getline(comm, name);
            names.insert(name);
          }
          if (names.count("qsortt-w1") == 1 && names.count("qsortt-w2") == 1 &&
              names.count("qsortt-sigtimer") == 1)
            break;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(names.count("qsortt-w1"), 1u);
        EXPECT_EQ(names.count("qsortt-w2"), 1u);
        EXPECT_EQ(names.count("qsortt-sigtimer"), 1u);
      },
      3);
}
