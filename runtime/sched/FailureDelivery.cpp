#include "runtime/sched/FailureDelivery.h"

#include "runtime/sched/Enqueue.h"
#include "runtime/sched/SchedState.h"
#include "runtime/sched/SlotCore.h"
#include "runtime/sched/SwitchPoint.h"

namespace rt {

// Takes every worker lock in index order, which the analysis cannot follow in a loop.
void deliverFailure(Task* t, std::exception_ptr failure) NO_THREAD_SAFETY_ANALYSIS {
  t->failureLock.lock();
  t->pendingFailure = std::move(failure);
  t->hasPendingFailure.store(true, std::memory_order_release);
  t->failureLock.unlock();
  // A task in its worker's registry of waiting tasks waits on waitingOn, which its caller
  // keeps alive; one that joins later sees the failure when it joins (under its worker's
  // lock, which is taken here after the failure was posted: one side sees the other).
  // Every worker lock is taken, in index order and with no other lock held (as the idle
  // check does), because the task's worker may change while it is ready; failures are
  // rare, waits are not, and this keeps the wait itself free of any extra step.
  Sched& s = *gSched;
  OsThread* self = currentThread();
  detail::SlotCore* slot = nullptr;
  for (int i = 0; i < s.workerCount; ++i) s.workers[i].lock.lockRarely(self);
  if (t->liveHome.load(std::memory_order_relaxed) != nullptr) {
    slot = t->waitingOn.load(std::memory_order_relaxed);
    if (slot) slot->retain();
  }
  for (int i = s.workerCount - 1; i >= 0; --i) s.workers[i].lock.unlock();
  if (slot) {
    bool removed = slot->cancelWait(t);
    slot->release();
    if (removed) {
      t->waitFailed = true;
      enqueue(t->worker, t, TaskState::Waiting);
      return;
    }
  }
  // Running, ready or blocked in the OS: raised at its next switch point.
  for (int i = 0; i < s.workerCount; ++i)
    s.workers[i].attention.store(kGiveWay, std::memory_order_relaxed);
}

void throwTo(Task* target, std::exception_ptr failure) {
  if (!target || !gSched) return;
  deliverFailure(target, std::move(failure));
}

bool registerOrEndWait(Task* t) {
  Worker* home = t->worker;
  home->lock.lock(currentThread());
  if (t->hasPendingFailure.load(std::memory_order_acquire)) {
    home->lock.unlock();
    t->waitingOn.load(std::memory_order_relaxed)->cancelWaitLocked(t);
    return false;
  }
  home->registry.markWaiting(home, t);
  home->lock.unlock();
  return true;
}

bool taskMasked() {
  OsThread* self = currentThread();
  Task* t = self ? self->current : nullptr;
  return t && t->masked;
}

void setTaskMasked(bool masked) {
  OsThread* self = currentThread();
  Task* t = self ? self->current : nullptr;
  if (!t) return;
  t->masked = masked;
  if (!masked) checkPendingFailures();
}

MaskGuard::MaskGuard() {
  OsThread* self = currentThread();
  Task* t = self ? self->current : nullptr;
  changed_ = t && !t->masked;
  if (changed_) t->masked = true;
}

MaskGuard::~MaskGuard() {
  if (!changed_) return;
  OsThread* self = currentThread();
  Task* t = self ? self->current : nullptr;
  if (!t) return;
  t->masked = false;
  // A failure that arrived meanwhile is raised at the next switch point.
  if (t->hasPendingFailure.load(std::memory_order_acquire)) stopAtNextSwitchPoint();
}

}  // namespace rt
