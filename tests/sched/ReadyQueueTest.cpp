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

TEST(ReadyQueue, FrontFirstAndDealingTakesTheOldestTaskThatIsNotTheMainTask) {
  Tasks tasks;
  rt::ReadyQueue q;
  rt::Task* main = tasks.make(/*isMain=*/true);
  rt::Task* a = tasks.make();
  rt::Task* b = tasks.make();
  q.pushBack(main);
  q.pushBack(a);
  q.pushBack(b);
  // The main task, woken, waits at the front: the task behind it is dealt.
  EXPECT_EQ(q.popOldestToDeal(), a);
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.popFront(), main);
  EXPECT_EQ(q.popOldestToDeal(), b);
  q.pushBack(main);
  EXPECT_EQ(q.popOldestToDeal(), nullptr) << "the main task stays with its worker";
  EXPECT_EQ(q.popFront(), main);
  EXPECT_EQ(q.popOldestToDeal(), nullptr);
  EXPECT_TRUE(q.empty());
}

// The read-ahead keeps its run of prefetched records right when dealing takes from the
// front: a long queue is started from the front and dealt from it, in turns, with the main
// task somewhere in it, and every task comes out once, in order.
TEST(ReadyQueue, DealingTheOldestKeepsTheOrderOfTheRest) {
  for (int mainAt : {-1, 0, 1, 9, 40}) {
    Tasks tasks;
    rt::ReadyQueue q;
    std::vector<rt::Task*> order;
    for (int i = 0; i < 64; ++i) order.push_back(tasks.make(i == mainAt));
    for (rt::Task* t : order) q.pushBack(t);
    std::vector<rt::Task*> fromFront, dealt;
    for (int turn = 0; !q.empty(); ++turn) {
      fromFront.push_back(q.popFront());
      q.prefetchAhead();
      if (turn % 3 == 2) continue;  // some starts deal nothing: the read-ahead runs on
      if (rt::Task* t = q.popOldestToDeal()) dealt.push_back(t);
    }
    EXPECT_EQ(fromFront.size() + dealt.size(), order.size()) << "main at " << mainAt;
    std::vector<rt::Task*> all = fromFront;
    all.insert(all.end(), dealt.begin(), dealt.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "main at " << mainAt;
    for (std::size_t i = 1; i < fromFront.size(); ++i)
      EXPECT_LT(std::find(order.begin(), order.end(), fromFront[i - 1]),
                std::find(order.begin(), order.end(), fromFront[i]));
    for (rt::Task* t : dealt) EXPECT_FALSE(t->isMain);
  }
}
