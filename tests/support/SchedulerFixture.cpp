#include "tests/support/SchedulerFixture.h"

#include <exception>

#include "runtime/sched/Scheduler.h"

namespace testsupport {

void runInScheduler(const std::function<void()>& body, int workers,
                    const std::function<void(rt::RuntimeSettings&)>& tweak) {
  rt::RuntimeSettings& s = rt::runtimeSettings();
  s = rt::RuntimeSettings{};
  s.workerCount = static_cast<std::uint32_t>(workers);
  if (tweak) tweak(s);
  if (s.tickMs > 0) s.ticksPerSlice = s.timeSliceMs / s.tickMs;
  rt::startScheduler();
  std::exception_ptr failure;
  rt::runMainTask([&] {
    try {
      body();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  rt::shutdownSchedulerForTests();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace testsupport
