#include "runtime/sched/FailureDelivery.h"

#include "runtime/sched/SchedPolicy.h"
#include "runtime/sched/SchedState.h"
#include "runtime/sched/SlotCore.h"
#include "runtime/sched/SwitchPoint.h"

namespace rt {

namespace {

// The wait `t` is in, if it is in its worker's registry of waiting tasks: its slot (with a
// reference taken) and its number. Takes every worker lock in index order, with nothing
// else held, which the analysis cannot follow in a loop: the task's worker may change
// while it is ready, and failures are rare while waits are not, so the wait itself takes no
// step for this.
TaskWait findWait(Task* t) NO_THREAD_SAFETY_ANALYSIS {
  Sched& s = *gSched;
  OsThread* self = currentThread();
  TaskWait wait;
  for (int i = 0; i < s.workerCount; ++i) s.workers[i].lock.lockRarely(self);
  if (t->liveHome.load(std::memory_order_relaxed) != nullptr) {
    wait.slot = t->waitingOn.load(std::memory_order_relaxed);
    wait.seq = t->waitSeq;
    wait.slot->retain();
  }
  for (int i = s.workerCount - 1; i >= 0; --i) s.workers[i].lock.unlock();
  return wait;
}

// Ends `wait` of `t` if t still waits in it: t leaves the slot's queue (under its lock)
// and is made ready with its wait failed. Gives up the reference to the slot.
bool endWait(Task* t, TaskWait wait, const std::exception_ptr* failureToPost) {
  // A failure posted already must still be pending: the task may have raised it, caught
  // it and begun the wait found since.
  const bool removed = wait.slot->cancelWait(t, wait.seq, failureToPost == nullptr);
  wait.slot->release();
  if (!removed) return false;
  // Out of the queue and not running: nothing else can wake it before it is made ready.
  if (failureToPost) t->postFailure(*failureToPost);
  t->waitFailed = true;
  enqueue(t->worker, t, TaskState::Waiting);
  return true;
}

// The running task of every worker stops at its next switch point.
void stopEveryRunningTask() {
  Sched& s = *gSched;
  for (int i = 0; i < s.workerCount; ++i)
    s.workers[i].attention.store(kGiveWay, std::memory_order_relaxed);
}

}  // namespace

void throwTo(Task* target, std::exception_ptr failure) {
  if (!target || !gSched) return;
  retainTask(target);  // the failure may end the task while this call still reads it
  target->postFailure(std::move(failure));
  const TaskWait wait = findWait(target);
  if (wait.slot == nullptr || !endWait(target, wait, nullptr)) stopEveryRunningTask();
  releaseTask(target);
}

bool failWaitIfStill(Task* t, TaskWait wait, std::exception_ptr failure) {
  return endWait(t, wait, &failure);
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
