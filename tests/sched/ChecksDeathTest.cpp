// The runtime's checks, each made to fire: one case per kind of check, each breaking the
// rule it guards on purpose and expecting the process to end with that check's own
// message. Built only in the checked builds (the others compile the checks away).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "runtime/base/HeldCount.h"
#include "runtime/base/SpinLock.h"
#include "runtime/platform/Mutex.h"
#include "runtime/sched/ReadyQueue.h"
#include "runtime/sched/NextTask.h"
#include "runtime/sched/Task.h"
#include "runtime/sched/ThreadPool.h"
#include "runtime/sched/Worker.h"
#include "tests/support/SchedulerFixture.h"

static_assert(RT_CHECKS, "the death tests need the checks (QSORTT_CHECKS)");

namespace {

rt::Task* readyTask(bool isMain = false) {
  rt::Task* t = rt::createTask([] {}, isMain);
  rt::setState(t, rt::TaskState::New, rt::TaskState::Ready);
  return t;
}

// From the main task of a fresh scheduler (on the main thread): starts a ready task on a
// worker of its own, owned by another thread's record or by the calling thread's.
void startOnOwnWorker(bool otherOwner, bool taskIsMain) {
  testsupport::runInScheduler([&] {
    rt::OsThread other;
    rt::Worker w;
    w.index = 7;
    w.lock.init(&w, w.index);
    rt::Task* t = readyTask(taskIsMain);
    w.lock.lock(rt::currentThread());
    w.owner = otherOwner ? &other : rt::currentThread();
    w.queue.pushBack(t);
    rt::startRunning(&w, t);
  });
}

struct DeathCase {
  const char* name;
  std::function<void()> breakRule;
  const char* message;  // a regular expression for the check's message on standard error
};

const DeathCase kCases[] = {
    {"IllegalTaskStateChange",
     [] {
       rt::Task* t = rt::createTask([] {}, false);
       rt::setState(t, rt::TaskState::New, rt::TaskState::Running);
     },
     "assertion failed: a task's state changes only as its states allow"},
    {"TaskStateChangedFromAStateItIsNotIn",
     [] {
       rt::Task* t = readyTask();
       rt::setState(t, rt::TaskState::Running, rt::TaskState::Finished);
     },
     "assertion failed: a task changes state from the state it is in"},
    {"RankedLockTakenOutOfOrder",
     [] {
       rt::SpinLock failure{rt::LockRank::TaskFailure};
       rt::SpinLock slot{rt::LockRank::Slot};
       failure.lock();
       slot.lock();
       slot.unlock();
       failure.unlock();
     },
     "internal error: lock order: a lock of rank 10 taken while one of rank 2000 is held"},
    {"LockTakenUnderAnUnrankedLeaf",
     [] {
       rt::platform::Mutex leaf;
       rt::SpinLock slot{rt::LockRank::Slot};
       leaf.lock();
       slot.lock();
       slot.unlock();
       leaf.unlock();
     },
     "internal error: lock order: a lock of rank 10 taken while an unranked lock \\(a leaf\\) "
     "is held"},
    {"TaskQueuedTwice",
     [] {
       rt::ReadyQueue q;
       rt::Task* t = readyTask();
       q.pushBack(t);
       q.pushBack(t);
     },
     "assertion failed: an element joins a list it or another list of its hook holds"},
    {"WorkerServedByAThreadThatDoesNotOwnIt",
     [] { startOnOwnWorker(/*otherOwner=*/true, /*taskIsMain=*/false); },
     "assertion failed: a task is started by the thread serving its worker"},
    {"MainThreadStartsATaskThatIsNotTheMainTask",
     [] { startOnOwnWorker(/*otherOwner=*/false, /*taskIsMain=*/false); },
     "assertion failed: the main task runs only on the main thread, and the main thread runs "
     "no other task"},
    {"NegativePendingCount",
     [] {
       std::atomic<std::int64_t> pending{-1};
       std::atomic<std::int64_t> seen{0};
       std::atomic<std::int64_t> shared{0};
       rt::addToHeldCount<rt::HeldCountRules<64>>(
           &pending, &seen, shared, 1, [](std::int64_t) { return true; }, [](std::int64_t) {});
     },
     "assertion failed: a pending count lies in \\[0, full\\)"},
    {"TwoHandOversAtOnce",
     [] {
       rt::OsThread receiver;
       rt::Worker first;
       rt::Worker second;
       rt::deliverWorker(&receiver, &first, /*isNew=*/false);
       rt::deliverWorker(&receiver, &second, /*isNew=*/false);
     },
     "assertion failed: a thread is handed one worker at a time"},
};

// Test names and ctest's listing show the case by its name.
void PrintTo(const DeathCase& c, std::ostream* os) { *os << c.name; }

class ChecksDeathTest : public ::testing::TestWithParam<DeathCase> {};

TEST_P(ChecksDeathTest, EndsTheProcessWithTheCheckMessage) {
  // The child runs the case on its own (the scheduler starts threads).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetParam().breakRule(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(EachKindOfCheck, ChecksDeathTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DeathCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
