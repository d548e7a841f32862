// Scheduler: the public face of the runtime's tasks, and their life from the start of the
// scheduler to the stop of every task.
//
// Tasks are user-level contexts with their own stacks, multiplexed on N workers. This
// header, with the ones it includes (switch points, blocking calls, failures sent to
// tasks, the report of a forked task's failure), is all that the program, the streams and
// start-up need; the machinery is cut into units of one concern each (docs/runtime.md has
// the map).
//
// Owns: the scheduler's start (the workers, worker threads for workers 2..N), the main
// task (bound to the calling thread, the process's main thread), forking, and the stop:
// when the main task has finished, every task that is not inside a blocking call is ended
// at once, without running its failure handling, and tasks inside one are abandoned.
// Nothing is freed that a parked or blocked thread could still touch, and the process
// then ends without waiting for any task.
//
// Contract for callers:
//  - Everything below that names "the calling task" must be called from inside a task
//    (the main task or a forked one).
//  - switchPoint() is the cheap check that lets a computing task give way; call it in
//    loops and recursion that may run long. It may throw a failure sent from outside
//    (when unmasked) or StackOverflow.
//  - blockingCall(f) runs f, a call that may block in the OS, with the worker released.
// Invariants: one scheduler at a time; task identifiers follow creation order.
// Locking: see the units; this one takes the first worker's lock to bind the main task.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/base/Failure.h"
#include "runtime/sched/BlockingCall.h"
#include "runtime/sched/FailureDelivery.h"
#include "runtime/sched/SwitchPoint.h"
#include "runtime/sched/TaskAction.h"
#include "runtime/sched/TaskBody.h"

namespace rt {

struct Task;
using TaskId = std::uint64_t;

// ---- lifetime (start-up and shut-down) ---------------------------------------------

// What the scheduler is told at its start; start-up builds it from the runtime options
// (process/Startup.cpp), tests and benchmarks build their own.
struct SchedulerConfig {
  std::uint32_t workerCount = 1;      // -N: clamped to 1 .. kMaxWorkerCount
  std::int64_t timeSliceMs = 20;      // -C: 0 gives way at every switch point
  std::int64_t tickMs = 20;           // -V: 0 switches the timer off (and slices with it)
  std::int64_t ticksPerSlice = 1;     // timeSliceMs / tickMs
  std::int64_t idleIntervalMs = 300;  // -I: 0 switches the stuck-task check off
  bool workSharing = true;            // -qm turns it off
  bool pinWorkers = false;            // -qa
  std::uint64_t initialStackBytes = 1024;            // -k
  std::uint64_t maxStackBytes = 8ull * 1024 * 1024;  // -K
};

// Creates the workers (worker threads for workers 2..N) as `config` says.
void startScheduler(const SchedulerConfig& config);

enum class MainOutcome { Completed, Interrupted, HeapExhausted };

// Runs `action` as the main task, bound to the calling thread, and runs tasks until the
// main task finishes (or the run is ended by endRunWith). `action` handles its own
// failures (start-up's runMainIO); one that escapes it is an internal error.
MainOutcome runMainTask(TaskAction action);

// Shut-down: every task not inside a blocking call is discarded without running its
// failure handling; worker threads park for good. Returns without waiting for blocking
// calls in progress. Safe to call from the main task itself.
void stopAllTasks();

// Ends the interrupted or heap-exhausted run: stops every task and makes runMainTask
// return `outcome`. Callable from any thread, including a signal-handling thread.
void endRunWith(MainOutcome outcome);

// For tests: after runMainTask returned, stop and join every thread the scheduler
// started and release its state, so that a new startScheduler() may follow.
void shutdownSchedulerForTests();

// Writes the scheduling trace (trace builds with -l) to `fd` at exit: tracing stops, and
// the slices still open on the workers are closed now. False when the write failed.
bool writeTraceAtExit(int fd, int workers);

// ---- tasks ------------------------------------------------------------------------------

// Starts a new task behind every ready task of the caller's worker and asks the caller
// to give way at its next switch point. The new task inherits the caller's mask.
TaskId forkTask(TaskAction action);

Task* currentTask();            // nullptr outside tasks
TaskId currentTaskId();         // 0 outside tasks
bool onMainTask();

// The main task, for a thread outside it (the console interrupt): null when none runs, or
// a reference that keeps the record allocated, even if the task ends meanwhile, until it
// is given back with releaseTask (Task.h).
Task* retainMainTask();

}  // namespace rt
