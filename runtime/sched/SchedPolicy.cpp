#include "runtime/sched/SchedPolicy.h"

#include "runtime/sched/Shake.h"

namespace rt {

TaskId enqueue(Worker* w, Task* t, TaskState from) { return enqueueInline(w, t, from); }

void makeReady(Task* t) { enqueueInline(t->worker, t, TaskState::Waiting); }

void serveAfterEnqueue(Worker* w) {
  OsThread* wakeThread = nullptr;
  OsThread* handTo = nullptr;
  bool isNew = false;
  if (w->owner == nullptr) {
    handTo = chooseServer(pickNext(w), isNew);
    w->owner = handTo;
  } else if (w->ownerSleeping) {
    w->ownerSleeping = false;
    wakeThread = w->owner;
  } else if (gSched->sliceZero) {
    w->attention.store(kGiveWay, std::memory_order_relaxed);
  }
  w->lock.unlock();
  if (handTo) {
    deliverWorker(handTo, w, isNew);
  } else if (wakeThread) {
    wakeThread->wake.unpark();
  }
}


void shareWork(Worker* w) {
  Sched& s = *gSched;
  OsThread* self = currentThread();
  // A shaken run deals or not, and looks at the idle workers from another place.
  if (shake::active() && shake::draw(2)) return;
  const int offset = shake::active() ? static_cast<int>(shake::pick(s.workerCount)) : 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 1; i < s.workerCount; ++i) {
      if (s.idleWorkers.load(std::memory_order_relaxed) <= 0) return;
      const int j = (w->index + i + offset) % s.workerCount;
      if (j == w->index) continue;
      const std::uint64_t idleBits = s.idleMask[j / 64].load(std::memory_order_relaxed);
      if ((idleBits & (std::uint64_t{1} << (j % 64))) == 0) continue;
      Worker* target = &s.workers[j];
      if (!target->idle.load(std::memory_order_relaxed)) continue;
      // A worker with a task queued already has work: one more would wait there, and be
      // dealt on again when it starts (skynet 10k, 4 workers: 0.5-4.5 deals a task, half
      // of them of a task dealt before, without this; 0.02-0.08 with it).
      if (target->queuedHint() != 0) continue;
      bool asleep = target->asleep.load(std::memory_order_relaxed);
      if (asleep != (pass == 1)) continue;
      w->lock.lock(self);
      std::uint32_t waiting = w->queue.size();
      Task* t = (waiting > 0 && (!asleep || waiting >= 2)) ? w->queue.popOldestToDeal() : nullptr;
      if (t != nullptr && t->listedOn == w) w->registry.unlist(t);  // it moves to `target`
      w->lock.unlock();
      if (!t) {
        if (waiting == 0) return;
        continue;
      }
      bumpCounter(w->dealt);
      RT_TRACE(trace::Kind::Dealt, trace::workerTrack(w->index), t->id,
               static_cast<std::uint64_t>(target->index));
      target->received.fetch_add(1, std::memory_order_relaxed);
      enqueue(target, t, TaskState::Ready);
    }
  }
}

void askForWork(Worker* idle) {
  Sched& s = *gSched;
  for (int i = 1; i < s.workerCount; ++i) {
    Worker& v = s.workers[(idle->index + i) % s.workerCount];
    if (v.queuedHint() == 0 || v.running.load(std::memory_order_relaxed) == nullptr ||
        (v.attention.load(std::memory_order_relaxed) & kShareWork) != 0)
      continue;
    v.attention.fetch_or(kShareWork, std::memory_order_relaxed);
    return;  // one busy worker at a time: its dealing may serve every idle worker
  }
}

void markIdle(Worker* w) {
  Sched& s = *gSched;
  w->idle.store(true, std::memory_order_relaxed);
  s.idleMask[w->index / 64].fetch_or(std::uint64_t{1} << (w->index % 64),
                                     std::memory_order_relaxed);
  s.idleWorkers.fetch_add(1, std::memory_order_relaxed);
}

void markBusy(Worker* w) {
  Sched& s = *gSched;
  w->idle.store(false, std::memory_order_relaxed);
  s.idleMask[w->index / 64].fetch_and(~(std::uint64_t{1} << (w->index % 64)),
                                      std::memory_order_relaxed);
  s.idleWorkers.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace rt
