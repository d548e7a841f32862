#include "runtime/sched/Serve.h"

#include "runtime/base/HeapAccounting.h"
#include "runtime/platform/Cpu.h"
#include "runtime/sched/Counters.h"
#include "runtime/sched/IdleCheck.h"
#include "runtime/sched/SchedState.h"
#include "runtime/sched/stacks/StackPool.h"
#include "runtime/sched/SchedPolicy.h"
#include "runtime/sched/FailureDelivery.h"
#include "runtime/sched/NextTask.h"
#include "runtime/sched/SwitchCompletion.h"
#include "runtime/sched/SwitchCheck.h"
#include "runtime/sched/TaskContext.h"
#include "runtime/sched/TaskDump.h"
#include "runtime/sched/ThreadPool.h"

namespace rt {

namespace {

// An idle worker's owner: spins a little (so that work dealt to it or woken onto it is
// picked up without a kernel round trip), then sleeps until woken. Called and returns
// with w's lock not held.
void idleWait(OsThread* self, Worker* w) {
  Sched& s = *gSched;
  if (spinFor(kSpinTime, [&] {
        return w->queuedHint() != 0 || w->inbox.load(std::memory_order_relaxed) != nullptr ||
               (s.serveRequests.load(std::memory_order_relaxed) & kIdleCheckRequest) != 0 ||
               taskDumpAsked(w) || !stillRunning(s, std::memory_order_relaxed) ||
               s.terminating.load(std::memory_order_relaxed);
      }))
    return;
  // The stacks this thread keeps go to the shared pool before it may count as asleep: the
  // idle check, which trims the pool once every worker sleeps, then finds them all there.
  StackPool::releaseThreadCache();
  w->lock.lock(self);
  // Asleep for the pushers to the inbox before the last look at it (SchedPolicy.h).
  w->sleeper.store(self, std::memory_order_seq_cst);
  if (w->inbox.load(std::memory_order_seq_cst) != nullptr || !w->queue.empty() ||
      taskDumpAsked(w)) {
    w->sleeper.store(nullptr, std::memory_order_relaxed);
    w->lock.unlock();
    return;
  }
  w->ownerSleeping = true;
  w->asleep.store(true, std::memory_order_relaxed);
  w->lock.unlock();
  clearSwitchCheck();
  self->wake.park();
  w->lock.lock(self);
  w->ownerSleeping = false;
  w->sleeper.store(nullptr, std::memory_order_relaxed);
  w->asleep.store(false, std::memory_order_relaxed);
  w->lock.unlock();
}

// The receiving side of a switch to this thread's scheduler context (a task that gave way
// is queued by the next pass of the loop instead).
// A waiting task's slot lock crossed the switch: the analysis cannot follow it.
void completeSwitchToScheduler(OsThread* self, Task* from, SwitchReason reason)
    NO_THREAD_SAFETY_ANALYSIS {
  switch (reason) {
    case SwitchReason::Wait: {
      SlotLock* slotLock = takeWaitersSlotLock(self);
      if (!registerOrEndWait(from)) {
        // A failure came before the task joined the registry: the wait ends at once.
        slotLock->unlock();
        from->waitFailed = true;
        enqueue(from->worker, from, TaskState::Waiting);
        return;
      }
      slotLock->unlock();  // the task's context is saved: wakers may now resume it
      return;
    }
    case SwitchReason::Finish:
      completeFinish(self, from);
      return;
    case SwitchReason::QueueForWorker:
      // Queued for its worker after a blocking call; this thread has no worker now.
      enqueue(from->worker, from, TaskState::Blocking);
      gSched->blockingInProgress.fetch_sub(1, std::memory_order_relaxed);
      return;
    case SwitchReason::Yield:
    case SwitchReason::Abandon:
      return;
  }
}

// Hands `w`, whose lock the caller holds, to a thread that may run `front` (null: any
// worker thread), and leaves it.
void handOver(OsThread* self, Worker* w, Task* front) RELEASE(w->lock) {
  bool isNew = false;
  OsThread* to = front != nullptr ? chooseServer(front, isNew) : takeIdleThread(isNew);
  w->owner = to;
  w->running.store(nullptr, std::memory_order_relaxed);
  endBusy(w);
  settlePendingCounts(w);
  w->lock.unlock();
  self->worker = nullptr;
  clearSwitchCheck();
  // Idle before the hand-over: the main thread, when it gives the worker back soon
  // after, then finds this thread instead of starting another.
  if (front != nullptr) offerIdle(self);
  deliverWorker(to, w, isNew);
}

}  // namespace

void workerThreadMain(void* arg) {
  auto* self = static_cast<OsThread*>(arg);
  setCurrentThread(self);
  startNextInChain(self);
  if (!initThreadContext(self)) outOfMemory();
  if (!waitForWorker(self)) return;
  if (gSched->pinWorkers)
    platform::pinCurrentThreadToProcessor(static_cast<unsigned>(self->worker->index));
  setSwitchCheck(self->worker, nullptr);
  serve(self);
  clearSwitchCheck();
  StackPool::releaseThreadCache();  // (tests: the scheduler's threads end)
}

void serve(OsThread* self) {
  Sched& s = *gSched;
  Task* yielded = nullptr;  // gave way on this thread's worker; goes to the back next pass
  for (;;) {
    if (s.terminating.load(std::memory_order_acquire)) return;
    if (self->isMain && (s.mainFinished.load(std::memory_order_acquire) || runEnded())) return;
    if (s.runState.load(std::memory_order_acquire) == static_cast<int>(RunState::ShuttingDown)) {
      if (self->isMain) return;
      self->wake.park();  // parked for good (or woken to leave, in tests)
      continue;
    }
    Worker* w = self->worker;
    if (!w) {
      if (!waitForWorker(self)) return;
      continue;
    }
    w->lock.lock(self);
    RT_ASSERT(w->owner == self, "a thread serves only the worker it owns");
    if (yielded) {
      drainInbox(w);  // (what was made ready before it goes first)
      setState(yielded, TaskState::Running, TaskState::Ready);
      joinQueue(w, yielded);
      bumpCounter(w->gaveWay);
      RT_TRACE(trace::Kind::GaveWay, trace::workerTrack(w->index), yielded->id);
      yielded = nullptr;
    }
    // A task dump waits for this worker: answered here, between tasks.
    if ((s.serveRequests.load(std::memory_order_relaxed) & kDumpRequest) != 0)
      answerTaskDumpLocked(w, nullptr);
    Task* t = pickNext(w);
    if (!t) {
      w->running.store(nullptr, std::memory_order_relaxed);
      endBusy(w);
      settlePendingCounts(w);
      if ((s.serveRequests.load(std::memory_order_relaxed) & kIdleCheckRequest) != 0 &&
          (s.serveRequests.fetch_and(~kIdleCheckRequest, std::memory_order_acq_rel) &
           kIdleCheckRequest) != 0) {
        w->lock.unlock();
        idleCheck();
        continue;
      }
      if (self->isMain && s.workerCount > 1) {
        // The main thread can run only the main task. With other workers to share work
        // with, its idle worker goes to a worker thread, which can take dealt tasks; it
        // comes back when the main task is at its front again.
        handOver(self, w, nullptr);
        continue;
      }
      markIdle(w);
      w->lock.unlock();
      if (s.sharing) askForWork(w);
      idleWait(self, w);
      markBusy(w);
      continue;
    }
    if (t->isMain != self->isMain) {
      // The bound main task: hand the worker to the thread that may run `t`.
      handOver(self, w, t);
      continue;
    }
    beginBusy(w);
    startRunning(w, t);
    SwitchBack back = runTask(self, t);
    setSwitchCheck(self->worker, nullptr);
    if (back.reason == SwitchReason::Yield) {
      yielded = back.from;
    } else {
      completeSwitchToScheduler(self, back.from, back.reason);
    }
  }
}

}  // namespace rt
