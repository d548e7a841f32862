// Test support: a fresh scheduler around a test body, run as the main task.
#pragma once

#include <functional>

#include "runtime/sched/Scheduler.h"

namespace testsupport {

// Runs `body` as the main task of a fresh scheduler with `workers` workers (settings at
// their defaults, then `tweak`), and shuts the scheduler down afterwards. A failure that
// escapes `body` is rethrown on the calling thread. In checked builds the run must leave
// no task record, slot record or task stack in use (a test failure otherwise).
void runInScheduler(const std::function<void()>& body, int workers = 1,
                    const std::function<void(rt::SchedulerConfig&)>& tweak = {});

}  // namespace testsupport
