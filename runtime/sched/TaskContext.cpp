#include "runtime/sched/TaskContext.h"

#include "runtime/platform/ContextSwitch.h"
#include "runtime/platform/SanitizerBuild.h"
#include "runtime/platform/SplitStack.h"
#include "runtime/base/HeapAccounting.h"
#include "runtime/sched/Counters.h"
#include "runtime/sched/NextTask.h"
#include "runtime/sched/SwitchCheck.h"
#include "runtime/sched/SwitchCompletion.h"
#include "runtime/sched/SwitchPath.h"
#include "runtime/sched/TaskBody.h"
#include "runtime/sched/stacks/StackPool.h"

#if RT_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if RT_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace rt {

namespace {

// --- sanitizer hooks -------------------------------------------------------------------

struct SwitchAnnotation {
#if RT_ASAN
  void* fakeStack = nullptr;
#endif
};

inline void beforeSwitchToTask([[maybe_unused]] OsThread* th, [[maybe_unused]] Task* task,
                               [[maybe_unused]] SwitchAnnotation& a,
                               [[maybe_unused]] bool dying = false) {
#if RT_ASAN
  __sanitizer_start_switch_fiber(dying ? nullptr : &a.fakeStack,
                                 task->stack.limit - StackPool::slackBytes(),
                                 static_cast<size_t>(task->stack.top - task->stack.limit) +
                                     StackPool::slackBytes());
#endif
#if RT_TSAN
  __tsan_switch_to_fiber(task->sanitizerFiber, 0);
#endif
}

inline void afterSwitchBackToThread([[maybe_unused]] OsThread* th,
                                    [[maybe_unused]] SwitchAnnotation& a) {
#if RT_ASAN
  __sanitizer_finish_switch_fiber(a.fakeStack, nullptr, nullptr);
#endif
}

inline void beforeSwitchToThread([[maybe_unused]] OsThread* th, [[maybe_unused]] bool dying,
                                 [[maybe_unused]] SwitchAnnotation& a) {
#if RT_ASAN
  __sanitizer_start_switch_fiber(dying ? nullptr : &a.fakeStack, th->asanStackBottom,
                                 th->asanStackSize);
#endif
#if RT_TSAN
  __tsan_switch_to_fiber(th->tsanFiber, 0);
#endif
}

inline void afterSwitchIntoTask([[maybe_unused]] OsThread* th, [[maybe_unused]] bool fromThread,
                                [[maybe_unused]] SwitchAnnotation* a) {
#if RT_ASAN
  const void* bottom = nullptr;
  size_t size = 0;
  __sanitizer_finish_switch_fiber(a ? a->fakeStack : nullptr, &bottom, &size);
  if (fromThread) {  // the stack left behind is the thread's own: remember it for the way back
    th->asanStackBottom = bottom;
    th->asanStackSize = size;
  }
#endif
}

// The receiving side of every switch into a task: records where the sender stopped and,
// when the sender was a task, has Switch finish its switch. Returns the thread now running
// `self`. Inlined into each switch: once the wait's completion was inlined into it, the
// compiler kept it apart (callgrind, one-worker ping-pong: 906 -> 884 instructions a
// round trip).
RT_SWITCH_PATH OsThread* receiveInTask(platform::Transfer t, Task* self, SwitchAnnotation* a) {
  OsThread* th = static_cast<OsThread*>(t.data);
  Task* from = th->switchFrom;
  if (from) {
    from->context = t.from;
  } else {
    th->schedContext = t.from;
  }
  if (self == nullptr) self = th->current;
  self->runningOn = th;
  afterSwitchIntoTask(th, from == nullptr, a);
  if (from) {
    // The wait's completion, inlined: one call less a switch (with the other inlinings of
    // that step, StackPool.h's releaseBelow: 955 -> 935 instructions a round trip).
    if (th->switchReason == SwitchReason::Wait) {
      completeDirectWait(th);
    } else {
      completeDirectSwitch(th, from, th->switchReason);
    }
  }
  return th;
}

// A task about to be switched into for the first time takes its stack and first context
// (its limit then goes to the thread's switch check, which its start set without one).
void prepareFirstRun(OsThread* th, Task* task) {
  if (!prepareTaskContext(task)) outOfMemory();
  noteLive(th, kOneStack);
  setSwitchCheck(th->worker, task);
}

// The bookkeeping of a switch out of `task` for `reason`: into `next`, or to the
// scheduler context of its thread when `next` is null. Returns the context to resume.
platform::Context prepareLeave(Task* task, Task* next, SwitchReason reason,
                               SwitchAnnotation& a) {
  OsThread* th = task->runningOn;
#if defined(QSORTT_SPLIT_STACK)
  // A task that gives up its thread keeps only the segments its frames are on (an ending
  // task gives back all of them once it has left).
  if (reason != SwitchReason::Finish) StackPool::releaseBelow(platform::currentGuard());
#endif
  th->switchFrom = task;
  th->switchReason = reason;
  const bool dying = reason == SwitchReason::Finish;
  if (next == nullptr) {
    beforeSwitchToThread(th, dying, a);
    return th->schedContext;
  }
  if (next->context == nullptr) prepareFirstRun(th, next);
  th->current = next;
  next->runningOn = th;
  beforeSwitchToTask(th, next, a, dying);
  return next->context;
}

// The first frame of every task. Once the body has returned, the task leaves for good
// from here: the context switch, made by the caller of this frame, resumes the next task
// with none of this task's frames left to confuse the processor's return predictions.
// Sanitizer builds switch from inside, as every other switch does, so that nothing runs
// on the stack after the sanitizers were told it is gone.
platform::Transfer taskEntry(platform::Transfer t) {
  OsThread* th = receiveInTask(t, nullptr, nullptr);
  Task* task = th->current;
  runTaskBody(task);
  bool keepRunning = false;
#if RT_SANITIZED
  // (As Switch.h's leaveTask does.)
  if (Task* next = takeNextDirect(task->runningOn, SwitchReason::Finish, keepRunning)) {
    switchTo(task, next, SwitchReason::Finish);
  } else {
    switchOut(task, SwitchReason::Finish);
  }
  __builtin_unreachable();
#else
  Task* next = takeNextDirect(task->runningOn, SwitchReason::Finish, keepRunning);
  th = task->runningOn;  // (the task may have moved to another thread meanwhile)
  SwitchAnnotation a;
  return {prepareLeave(task, next, SwitchReason::Finish, a), th};
#endif
}

struct OnStack {
  void (*body)(void*);
  void* arg;
  platform::Context back;
};

platform::Transfer onStackEntry(platform::Transfer t) {
  auto* on = static_cast<OnStack*>(t.data);
  on->back = t.from;
  on->body(on->arg);
  return {on->back, nullptr};
}

}  // namespace

bool prepareTaskContext(Task* task) {
  if (task->context != nullptr) return true;
  if (!task->stack.valid()) {
    Stack stack = StackPool::acquire();
    if (!stack.valid()) return false;
    task->stack = stack;
  }
  const Stack& stack = task->stack;
#if defined(QSORTT_SPLIT_STACK)
  task->context = platform::makeContext(
      stack.top, static_cast<std::size_t>(stack.top - stack.guard), taskEntry, stack.guard);
#elif defined(_WIN32)
  // The whole region: Windows gives it to the thread-information block as the stack's
  // bounds, which must hold the room below the guard (platform/StackFault.h).
  task->context = platform::makeContext(
      stack.top, static_cast<std::size_t>(stack.top - stack.region), taskEntry);
#else
  task->context = platform::makeContext(
      stack.top, static_cast<std::size_t>(stack.top - stack.limit), taskEntry);
#endif
  return true;
}

void runOnStack(char* base, std::size_t bytes, void (*body)(void*), void* arg) {
  OnStack on{body, arg, nullptr};
  platform::Context c = platform::makeContext(base + bytes, bytes, onStackEntry);
  platform::jumpContext(c, &on);
}

SwitchBack runTask(OsThread* th, Task* task) {
  if (task->context == nullptr) prepareFirstRun(th, task);
  th->current = task;
  th->switchFrom = nullptr;
  task->runningOn = th;
  SwitchAnnotation a;
  beforeSwitchToTask(th, task, a);
  platform::Transfer t = platform::jumpContext(task->context, th);
  afterSwitchBackToThread(th, a);
  // Whichever task switched back (tasks may have switched among themselves meanwhile).
  Task* from = th->switchFrom;
  from->context = t.from;
  return {from, th->switchReason};
}

void switchOut(Task* task, SwitchReason reason) {
  OsThread* th = task->runningOn;
  SwitchAnnotation a;
  platform::Context to = prepareLeave(task, nullptr, reason, a);
  platform::Transfer t = platform::jumpContext(to, th);
  // Resumed, possibly by another thread.
  receiveInTask(t, task, &a);
}

void switchTo(Task* task, Task* next, SwitchReason reason) {
  OsThread* th = task->runningOn;
  SwitchAnnotation a;
  platform::Context to = prepareLeave(task, next, reason, a);
  platform::Transfer t = platform::jumpContext(to, th);
  // Resumed, possibly by another thread.
  receiveInTask(t, task, &a);
}

void abandonTask(Task* task) {
  switchOut(task, SwitchReason::Abandon);
  __builtin_unreachable();
}

bool initThreadContext(OsThread* th) {
  if (!platform::prepareThreadForSegments()) return false;
#if RT_TSAN
  th->tsanFiber = __tsan_get_current_fiber();
#else
  (void)th;
#endif
  return true;
}

}  // namespace rt
