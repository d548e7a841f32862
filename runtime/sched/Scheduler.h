// Task scheduler: the public face of the runtime's tasks.
//
// Tasks are user-level contexts with their own stacks, multiplexed on N workers. This
// header is all that the program, the slots, the streams and start-up need; the
// machinery lives in Task.h / Worker.h / the .cpp files and is described there.
//
// Contract for callers:
//  - Everything below that names "the calling task" must be called from inside a task
//    (the main task or a forked one).
//  - switchPoint() is the cheap check that lets a computing task give way; call it in
//    loops and recursion that may run long. It may throw a failure sent from outside
//    (when unmasked) or StackOverflow.
//  - blockingCall(f) runs f, a call that may block in the OS, with the worker released.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <utility>

#include "runtime/base/Failure.h"
#include "runtime/sched/TaskAction.h"

namespace rt {

struct Task;
using TaskId = std::uint64_t;
// TaskAction (runtime/sched/TaskAction.h): the move-only callable a task runs.

// ---- lifetime (start-up and shut-down) ---------------------------------------------

// Creates the workers from runtimeSettings() (worker threads for workers 2..N, the timer).
void startScheduler();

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

// ---- tasks ------------------------------------------------------------------------------

// Starts a new task behind every ready task of the caller's worker and asks the caller
// to give way at its next switch point. The new task inherits the caller's mask.
TaskId forkTask(TaskAction action);

namespace detail {
// What a switch point looks at, per OS thread: the served worker's switch-request flag
// and the running task's stack limit (raised above every frame once the task has forked:
// it then gives way at its next switch point). Both null/zero outside tasks.
struct SwitchCheck {
  std::atomic<std::uint32_t>* attention = nullptr;
  const char* stackLimit = nullptr;
};
extern thread_local SwitchCheck tlSwitchCheck;
void switchPointSlow();
}  // namespace detail

// Gives way if the time slice has ended, a switch was asked for, or a failure sent from
// outside is pending; raises StackOverflow when the stack has reached its maximum.
// Costs two thread-local loads and a compare when nothing is due.
inline void switchPoint() {
  std::atomic<std::uint32_t>* attention = detail::tlSwitchCheck.attention;
  if (attention == nullptr) return;
  if (attention->load(std::memory_order_relaxed) != 0 ||
      static_cast<const char*>(__builtin_frame_address(0)) < detail::tlSwitchCheck.stackLimit)
    detail::switchPointSlow();
}

// Gives way to the other ready tasks unconditionally (the caller goes to the back).
void yieldTask();

Task* currentTask();            // nullptr outside tasks
TaskId currentTaskId();         // 0 outside tasks
bool onMainTask();
Task* mainTask();               // nullptr when no main task runs
int currentWorkerIndex();       // -1 outside tasks

// The interruption mask of the calling task.
bool taskMasked();
void setTaskMasked(bool masked);

class MaskGuard {  // masks the calling task for its scope when it was unmasked
 public:
  MaskGuard();
  ~MaskGuard();
  MaskGuard(const MaskGuard&) = delete;
  MaskGuard& operator=(const MaskGuard&) = delete;

 private:
  bool changed_;
};

// Sends a failure to `target` from outside (another task, or a non-task thread). It is
// raised at the target's next switch point while unmasked, or at once if the target
// waits on a slot (mask or not); a target inside a blocking call gets it after the call.
void throwTo(Task* target, std::exception_ptr failure);

// Raises a failure sent from outside if one is pending and the caller is unmasked.
void checkPendingFailures();

// ---- blocking calls into the OS -----------------------------------------------------

namespace detail {
void enterBlockingCall();
void leaveBlockingCall();
}  // namespace detail

// Runs `f` with the calling task's worker released, so that other tasks keep running;
// afterwards the task waits for its worker. Outside a task it just runs `f`.
template <class F>
decltype(auto) blockingCall(F&& f) {
  struct Leave {
    ~Leave() { detail::leaveBlockingCall(); }
  };
  detail::enterBlockingCall();
  Leave leave;
  return std::forward<F>(f)();
}

// ---- reports of forked tasks' failures ------------------------------------------------

// Called on the failing task when a failure escapes a forked task's action (neither the
// stuck-task failure nor TaskStopped, which end the task silently). Start-up installs
// the report; the default writes the failure's text as an error line.
using ForkedFailureReporter = void (*)(const Failure& failure);
void setForkedFailureReporter(ForkedFailureReporter reporter);

// ---- statistics ---------------------------------------------------------------------------

struct SchedulerStats {
  std::uint64_t tasksForked = 0;
  std::uint64_t contextSwitches = 0;
  std::uint64_t slotWaits = 0;
  std::uint64_t peakLiveTasks = 0;
  std::uint64_t blockingCalls = 0;
  std::uint32_t workers = 0;
  std::uint64_t workerBusyNs[64] = {};    // per worker, up to 64 (whole timer ticks)
  std::uint64_t workerTasksRun[64] = {};  // per worker: times a task was started on it
};
SchedulerStats schedulerStats();

}  // namespace rt
