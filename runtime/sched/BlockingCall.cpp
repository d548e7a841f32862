#include "runtime/sched/BlockingCall.h"

#include "runtime/platform/Clock.h"
#include "runtime/sched/Counters.h"
#include "runtime/sched/SchedPolicy.h"
#include "runtime/sched/SchedState.h"
#include "runtime/sched/SwitchPoint.h"
#include "runtime/sched/TaskContext.h"
#include "runtime/sched/ThreadPool.h"

namespace rt {

void detail::enterBlockingCall() {
  OsThread* self = currentThread();
  Task* t = self ? self->current : nullptr;
  if (!t || !self->worker) return;
  Sched& s = *gSched;
  Worker* w = self->worker;
  OsThread* handTo = nullptr;
  bool isNew = false;
  const std::int64_t since = platform::monotonicNs();
  w->lock.lock(self);
  RT_ASSERT(w->owner == self, "a blocking call releases the worker its thread serves");
  s.blockingInProgress.fetch_add(1, std::memory_order_relaxed);
  setState(t, TaskState::Running, TaskState::Blocking);
  // Stamped with the time now: the clock stands still until the first fork or wait (the
  // program's first read of its input) and while the timer is paused.
  t->stateSinceMs = taskClockMsAt(since);
  w->running.store(nullptr, std::memory_order_relaxed);
  w->blocking.pushBack(t);  // (listed for the task dump)
  endBusy(w);
  settlePendingCounts(w);
  Task* front = pickNext(w);
  if (front == nullptr) {
    w->owner = nullptr;  // free: whoever makes it non-empty finds it a thread
    // Unowned for the pushers to the inbox before a last look at it (SchedPolicy.h): a
    // task pushed before this store, whose pusher saw the worker served, is found here.
    w->unowned.store(true, std::memory_order_seq_cst);
    if (w->inbox.load(std::memory_order_seq_cst) != nullptr) {
      front = pickNext(w);
      w->unowned.store(false, std::memory_order_relaxed);
    }
  }
  if (front != nullptr) {
    handTo = chooseServer(front, isNew);
    w->owner = handTo;
  }
  w->lock.unlock();
  self->worker = nullptr;
  setSwitchCheck(nullptr, t);
  s.blockingCalls.fetch_add(1, std::memory_order_relaxed);
  self->blockingSince = since;
  if (handTo) deliverWorker(handTo, w, isNew);
}

void detail::leaveBlockingCall() {
  OsThread* self = currentThread();
  Task* t = self ? self->current : nullptr;
  if (!t || t->state != TaskState::Blocking) return;
  Sched& s = *gSched;
  Worker* w = t->worker;
  const std::int64_t now = platform::monotonicNs();
  w->blockingNs.fetch_add(static_cast<std::uint64_t>(now - self->blockingSince),
                          std::memory_order_relaxed);
  RT_TRACE(trace::Kind::Blocking, traceTrack(self), t->id,
           static_cast<std::uint64_t>(self->blockingSince), static_cast<std::uint64_t>(now));
  if (mustAbandon(t)) abandonTask(t);
  if (t->isMain && runEnded()) {
    // Shut-down runs on the main task, without a worker.
    setState(t, TaskState::Blocking, TaskState::Running);
    return;
  }
  w->lock.lock(self);
  w->blocking.remove(t);
  if (w->owner == nullptr) {
    w->owner = self;
    w->unowned.store(false, std::memory_order_relaxed);
    setState(t, TaskState::Blocking, TaskState::Running);
    t->stateSinceMs = taskClockMsAt(now);  // (the clock may have stood still meanwhile)
    w->running.store(t, std::memory_order_relaxed);
    w->runningId.store(t->id, std::memory_order_relaxed);
    beginBusy(w);
    s.blockingInProgress.fetch_sub(1, std::memory_order_relaxed);
    w->lock.unlock();
    self->worker = w;
    setSwitchCheck(w, t);
  } else {
    w->lock.unlock();
    // The worker is busy: queue for it (after switching out) and resume where it runs.
    switchOut(t, SwitchReason::QueueForWorker);
  }
  // A failure sent during the call is raised at the task's next switch point (the caller
  // runs in a destructor and cannot take it here): the flag its sender raised may have
  // been taken meanwhile by another task that ran on the worker.
  if (t->hasPendingFailure.load(std::memory_order_acquire) && !t->masked) stopAtNextSwitchPoint();
}

}  // namespace rt
