// The ready queue: first in, first out, and what dealing takes from its back.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "runtime/sched/ReadyQueue.h"
#include "runtime/sched/Task.h"

namespace {

struct Tasks {
  std::vector<rt::Task*> all;
  rt::Task* make(bool isMain = false) {
    rt::Task* t = rt::createTask([] {}, isMain);
    rt::setState(t, rt::TaskState::New, rt::TaskState::Ready);
    all.push_back(t);
    return t;
  }
  ~Tasks() {
    for (rt::Task* t : all) {
      rt::setState(t, rt::TaskState::Ready, rt::TaskState::Running);
      rt::setState(t, rt::TaskState::Running, rt::TaskState::Finished);
      rt::retireTask(t);
    }
  }
};

}  // namespace

TEST(ReadyQueue, FrontFirstAndDealingTakesTheLastTaskThatIsNotTheMainTask) {
  Tasks tasks;
  rt::ReadyQueue q;
  rt::Task* a = tasks.make();
  rt::Task* b = tasks.make();
  rt::Task* main = tasks.make(/*isMain=*/true);
  q.pushBack(a);
  q.pushBack(b);
  q.pushBack(main);
  // The main task gave way after a fork and sits at the back: the task before it is dealt.
  EXPECT_EQ(q.popBackToDeal(), b);
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.popFront(), a);
  EXPECT_EQ(q.popBackToDeal(), nullptr) << "the main task stays with its worker";
  EXPECT_EQ(q.popFront(), main);
  EXPECT_EQ(q.popBackToDeal(), nullptr);
  EXPECT_TRUE(q.empty());
}

// The read-ahead keeps its run of prefetched records right when dealing takes from the
// back: a long queue is started from the front, dealt from the back, in turns, and every
// task comes out once, in order.
TEST(ReadyQueue, DealingFromTheBackKeepsTheOrderOfTheRest) {
  Tasks tasks;
  rt::ReadyQueue q;
  std::vector<rt::Task*> order;
  for (int i = 0; i < 64; ++i) order.push_back(tasks.make(i == 40));
  for (rt::Task* t : order) q.pushBack(t);
  std::vector<rt::Task*> fromFront, dealt;
  while (!q.empty()) {
    fromFront.push_back(q.popFront());
    q.prefetchAhead();
    if (rt::Task* t = q.popBackToDeal()) dealt.push_back(t);
  }
  EXPECT_EQ(fromFront.size() + dealt.size(), order.size());
  for (std::size_t i = 1; i < fromFront.size(); ++i)
    EXPECT_LT(std::find(order.begin(), order.end(), fromFront[i - 1]),
              std::find(order.begin(), order.end(), fromFront[i]));
  for (rt::Task* t : dealt) EXPECT_FALSE(t->isMain);
}
