// TaskBody: what a task runs, its action inside the handling of the failures that escape
// it.
//
// Owns: the ladder a failure escaping a forked task goes down (the stuck-task failure and
// a stop from outside end the task silently; any other failure is reported through the
// forked-failure reporter, which start-up sets, and ends only that task), and the report
// used until one is set. The main task's action handles its own failures (start-up's
// runMainIO); one that escapes it is an internal error.
// Invariants: a task's action is released while its stack is still its own, before the
// task leaves for good; no failure leaves runTaskBody.
// Locking: the reporter is an atomic pointer, set at start-up.
#pragma once

#include "runtime/base/Failure.h"

namespace rt {

struct Task;

// Called on the failing task when a failure escapes a forked task's action (neither the
// stuck-task failure nor TaskStopped, which end the task silently). The default writes
// the failure's report text as an error line.
using ForkedFailureReporter = void (*)(const Failure& failure);
void setForkedFailureReporter(ForkedFailureReporter reporter);

// Runs `task`'s action with the handling above; called on the task's own stack.
void runTaskBody(Task* task);

}  // namespace rt
