/*
 * Runs a task's action on its own stack and catches whatever escapes it. For the main task any
 * escape is an internal error; a forked task ends silently on a stuck wait or a stop, reports a
 * Failure through the reporter set at start-up (or the default error line), and prints other
 * standard exceptions.
 */
#include "runtime/sched/TaskBody.h"

#include <atomic>
#include <exception>

#include "runtime/base/ErrorLine.h"
#include "runtime/sched/Task.h"

namespace rt {

namespace {

std::atomic<ForkedFailureReporter> gReporter{nullptr};

void defaultReporter(const Failure& failure) {
  errorBelch("%s", reportBytes(failure.render()).c_str());
}

}  // namespace

void setForkedFailureReporter(ForkedFailureReporter reporter) {
  gReporter.store(reporter, std::memory_order_release);
}

void runTaskBody(Task* task) {
  if (task->isMain) {
    try {
      task->action();
    } catch (...) {
      internalError("a failure escaped the main task's top-level handler");
    }
    task->action = nullptr;
    return;
  }
  try {
    task->action();
  } catch (const BlockedIndefinitelyOnSlot&) {
    // Found stuck: ends silently.
  } catch (const TaskStopped&) {
    // Stopped from outside: ends silently.
  } catch (const Failure& failure) {
    // Reporting may itself throw; the empty catch keeps that from leaving runTaskBody.
    try {
      // Null until setForkedFailureReporter stores one, so the default line is used until then.
      ForkedFailureReporter report = gReporter.load(std::memory_order_acquire);
      (report ? report : defaultReporter)(failure);
    } catch (...) {
    }
  } catch (const std::exception& e) {
    try {
      errorBelch("%s", e.what());
    } catch (...) {
    }
  } catch (...) {
    internalError("an unknown exception escaped a task");
  }
  task->action = nullptr;  // release what the closure holds while the stack is still ours
}

}  // namespace rt
