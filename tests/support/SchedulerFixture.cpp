#include "tests/support/SchedulerFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>

#include "runtime/base/RecordCensus.h"
#include "runtime/sched/Scheduler.h"

namespace testsupport {

void runInScheduler(const std::function<void()>& body, int workers,
                    const std::function<void(rt::SchedulerConfig&)>& tweak) {
  rt::SchedulerConfig config;
  config.workerCount = static_cast<std::uint32_t>(workers);
  if (tweak) tweak(config);
  if (config.tickMs > 0) config.ticksPerSlice = config.timeSliceMs / config.tickMs;
  const rt::RecordCounts before = rt::recordsInUse();
  rt::startScheduler(config);
  std::exception_ptr failure;
  rt::runMainTask([&] {
    try {
      body();
    } catch (...) {
      failure = std::current_exception();
    }
    // Tasks that ended their work with a put may still be on their way out: let them end
    // before the scheduler stops, so that what is left after it is what a test leaked.
    if (rt::kRecordCensus) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (rt::recordsInUse().tasks > before.tasks + 1 &&
             std::chrono::steady_clock::now() < deadline)
        rt::yieldTask();
    }
  });
  rt::shutdownSchedulerForTests();
  // Every task ended and every slot and stack it used was given back (checked builds).
  const rt::RecordCounts after = rt::recordsInUse();
  EXPECT_EQ(after.tasks, before.tasks) << "task records left by the scheduler";
  EXPECT_EQ(after.slots, before.slots) << "slot records left by the scheduler";
  EXPECT_EQ(after.stacks, before.stacks) << "task stacks left in use by the scheduler";
  if (failure) std::rethrow_exception(failure);
}

}  // namespace testsupport
