// The idle threads and the hand-over of a worker.
#include <gtest/gtest.h>

#include "runtime/sched/SchedState.h"
#include "runtime/sched/ThreadPool.h"
#include "tests/support/SchedulerFixture.h"

namespace {

// Takes `t` off the idle list again if it is there (so that the list never outlives it).
void unlist(rt::OsThread& t) {
  while (t.onIdleList) {
    bool isNew = false;
    rt::OsThread* other = rt::takeIdleThread(isNew);
    ASSERT_FALSE(isNew);
    other->claimed.store(false);
  }
}

}  // namespace

// A thread taken from the idle list gets its worker only after the taker has let the
// list's lock go. If it offered itself again in that window (its own wait for a worker
// does), a second taker would hand it a second worker and the first would be lost: owned
// by a thread that serves another, with ready tasks that nobody runs.
TEST(ThreadPool, AThreadTakenFromTheIdleListIsNotListedAgainUntilItPicksUpItsWorker) {
  testsupport::runInScheduler([] {
    rt::OsThread thread;  // stands for a worker thread; no other thread touches the list
    rt::offerIdle(&thread);
    ASSERT_TRUE(thread.onIdleList);
    bool isNew = true;
    ASSERT_EQ(rt::takeIdleThread(isNew), &thread);
    EXPECT_FALSE(isNew);

    rt::offerIdle(&thread);  // before the taker has stored its worker
    EXPECT_FALSE(thread.onIdleList) << "listed again with a hand-over coming";
    unlist(thread);

    // The taker delivers; the thread picks the worker up, and may be listed again once
    // it has handed it on.
    rt::Worker* w = &rt::gSched->workers[0];
    thread.handed.store(w);
    ASSERT_TRUE(rt::waitForWorker(&thread));
    EXPECT_EQ(thread.worker, w);
    thread.worker = nullptr;
    rt::offerIdle(&thread);
    EXPECT_TRUE(thread.onIdleList);
    unlist(thread);
  });
}
