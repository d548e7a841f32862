// Failures sent to tasks from outside: the main task's record read by a sender while the
// main task ends.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/base/Failure.h"
#include "runtime/base/Settings.h"
#include "runtime/sched/Scheduler.h"
#include "runtime/sched/Task.h"

namespace {

// Runs a scheduler whose masked main task forks a little and ends, while a plain thread
// keeps taking the main task's record and sending it a failure, as the console interrupt
// does; the sender stops once the main task has ended, before the scheduler is shut down.
void raceSenderAgainstTheEndOfTheMainTask(int workers) {
  rt::RuntimeSettings& s = rt::runtimeSettings();
  s = rt::RuntimeSettings{};
  s.workerCount = static_cast<std::uint32_t>(workers);
  rt::startScheduler();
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
    for (int round = 0; round < 200; ++round) raceSenderAgainstTheEndOfTheMainTask(workers);
}
