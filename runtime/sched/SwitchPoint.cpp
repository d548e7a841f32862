#include "runtime/sched/SwitchPoint.h"

#include <cstddef>

#include "runtime/base/Failure.h"
#include "runtime/sched/SchedState.h"
#include "runtime/sched/stacks/StackPool.h"
#include "runtime/sched/Switch.h"
#include "runtime/sched/TaskContext.h"
#include "runtime/sched/TaskDump.h"
#include "runtime/sched/SchedPolicy.h"

namespace rt {


namespace {

// Out of line and cold: a throw refers to code built without the stack check (the
// exception's destructor), which a function that calls it must make room for.
[[noreturn, gnu::noinline, gnu::cold]] void throwStackOverflow() {
  throw StackOverflow();
}

// checkPendingFailuresOf, inlined into the switch point's slow path (spawn: 4% fewer
// instructions per task than with the call).
RT_SWITCH_PATH void raisePendingFailure(Task* t) {
  if (mustAbandon(t)) abandonTask(t);
  if (t->hasPendingFailure.load(std::memory_order_acquire) && !t->masked) {
    if (std::exception_ptr e = t->takePendingFailure()) std::rethrow_exception(e);
  }
}

}  // namespace

void checkPendingFailuresOf(Task* t) { raisePendingFailure(t); }

void checkPendingFailures() {
  OsThread* self = currentThread();
  if (Task* t = self ? self->current : nullptr) raisePendingFailure(t);
}

void detail::switchPointSlow() {
  OsThread* self = currentThread();
  Task* t = self ? self->current : nullptr;
  if (!t) return;
  // A fork's request to give way is the stack-limit check's bar raised above every frame
  // (askToGiveWay): it concerns this thread's running task alone, so it needs no shared
  // flag, and the shared one is exchanged only when something is in it.
  std::uint32_t asked = 0;
  if (tlSwitchCheck.stackLimit == detail::kGiveWayLimit) {
    tlSwitchCheck.stackLimit = t->stack.limit;
    asked = kGiveWay;
  }
  if (Worker* w = self->worker; w && w->attention.load(std::memory_order_relaxed) != 0)
    asked |= w->attention.exchange(0, std::memory_order_relaxed);
  if (shake::active() && self->worker && shake::draw(8)) asked |= kGiveWay;  // a slice ends
  if (mustAbandon(t)) abandonTask(t);
#if defined(QSORTT_SPLIT_STACK)
  // Segmented stacks: the pool flagged the overflow when the task's stack went past the
  // maximum (StackPool.h); the unwinding gets room near the depth where it is raised.
  if (t->stack.overflowPending) {
    t->stack.overflowPending = false;
    t->stack.overflowRaised = true;
    t->stack.raisedDepth = StackPool::maxStackBytes() + StackPool::slackBytes();
    throwStackOverflow();
  }
#else
  if (static_cast<const char*>(__builtin_frame_address(0)) < t->stack.limit) {
    t->wentDeep = true;
    throwStackOverflow();
  }
#endif
  if (asked == 0) return;  // (nothing due after all: the flag was taken by a start)
  if ((asked & kDumpAsked) != 0) answerTaskDump(self->worker, t);
  if ((asked & kGiveWay) == 0 && !t->hasPendingFailure.load(std::memory_order_acquire)) {
    // Only a request for work or for a dump: deal, and go on with the rest of the slice.
    if ((asked & kShareWork) != 0) shareWork(self->worker);
    return;
  }
  raisePendingFailure(t);
  if (self->worker) {
    leaveTaskInline(t, SwitchReason::Yield);
    raisePendingFailure(t);
  }
}

void yieldTask() {
  OsThread* self = currentThread();
  Task* t = self ? self->current : nullptr;
  if (!t || !self->worker) return;
  leaveTask(t, SwitchReason::Yield);
  raisePendingFailure(t);
}

}  // namespace rt
