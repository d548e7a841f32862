#include "runtime/sched/SchedPolicy.h"

#include <algorithm>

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
    w->unowned.store(false, std::memory_order_relaxed);
  } else if (w->ownerSleeping) {
    w->ownerSleeping = false;
    // (A pusher may have taken it from `sleeper` and woken it already: a second unpark
    // only leaves a permit, and the owner looks again.)
    w->sleeper.store(nullptr, std::memory_order_relaxed);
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

void drainInboxSlow(Worker* w) {
  Task* newestFirst = w->inbox.exchange(nullptr, std::memory_order_acquire);
  Task* oldestFirst = nullptr;
  while (newestFirst != nullptr) {
    Task* older = newestFirst->readyLinks.next;
    newestFirst->readyLinks.next = oldestFirst;
    oldestFirst = newestFirst;
    newestFirst = older;
  }
  while (oldestFirst != nullptr) {
    Task* t = oldestFirst;
    oldestFirst = t->readyLinks.next;
    t->readyLinks.next = nullptr;
    RT_ASSERT(t->worker == w, "a task in a worker's inbox was made ready on that worker");
    if (t->state == TaskState::Waiting) {  // woken; a dealt task is Ready already
      w->registry.unmarkWaiting(w, t);
      setState(t, TaskState::Waiting, TaskState::Ready);
    }
    joinQueue(w, t);
  }
}

void pushToInbox(Worker* w, Task* newest, Task* oldest) {
  Task* head = w->inbox.load(std::memory_order_relaxed);
  do {
    oldest->readyLinks.next = head;
  } while (!w->inbox.compare_exchange_weak(head, newest, std::memory_order_seq_cst,
                                           std::memory_order_relaxed));
  // The owner sets `sleeper` before it looks at the inbox a last time and parks, and this
  // push came before this look at `sleeper` (both sequentially consistent): either it saw
  // the push, or this sees it asleep.
  if (OsThread* sleeping = w->sleeper.load(std::memory_order_seq_cst)) {
    if (w->sleeper.compare_exchange_strong(sleeping, nullptr, std::memory_order_relaxed))
      sleeping->wake.unpark();
    return;
  }
  if (!w->unowned.load(std::memory_order_seq_cst)) return;
  // No thread serves the worker: one is found for it, as for a task queued under the lock.
  w->lock.lockRarely(currentThread());
  drainInbox(w);
  if (w->queue.empty() || w->owner != nullptr) {
    w->lock.unlock();
    return;
  }
  serveAfterEnqueue(w);  // unlocks
}

namespace {

// The most tasks dealt to one idle worker at once.
constexpr std::uint32_t kDealtAtOnceMax = 32;

// enqueue() for `n` tasks dealt to `target` together: they join the back of its queue in
// their order, through its inbox with one push (a time slice of 0: under one taking of its
// lock), and its owner is woken (or a thread found for it) once. (Nothing else reads a
// dealt task between the dealer's lock and the receiver's queue, so its worker and state
// change without the receiver's lock.)
void enqueueDealt(Worker* target, Task* const* tasks, std::uint32_t n) {
  for (std::uint32_t k = 0; k < n; ++k) {
    Task* t = tasks[k];
    t->worker = target;
    setState(t, TaskState::Ready, TaskState::Ready);
  }
  if (!gSched->sliceZero && !(shake::active() && shake::draw(2))) {
    for (std::uint32_t k = 1; k < n; ++k) tasks[k]->readyLinks.next = tasks[k - 1];
    pushToInbox(target, tasks[n - 1], tasks[0]);
    return;
  }
  target->lock.lock(currentThread());
  drainInbox(target);
  for (std::uint32_t k = 0; k < n; ++k) joinQueue(target, tasks[k]);
  serveAfterEnqueue(target);  // wakes or finds its thread once, and unlocks
}

}  // namespace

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
      if (target->queuedHint() != 0 || target->inbox.load(std::memory_order_relaxed) != nullptr)
        continue;
      bool asleep = target->asleep.load(std::memory_order_relaxed);
      if (asleep != (pass == 1)) continue;
      // Its share of the waiting tasks: as many as leave this worker no fewer than each
      // idle worker gets, oldest first. One a deal, an idle worker that ran its task went
      // idle again and was dealt the next, one by one, each deal two locked passes and a
      // task record moved; a share keeps it busy as long as the dealer. Measured, pinned
      // to 4 processors, 4 interleaved rounds (medians of 3): skynet 10k on 4 workers
      // 4.17 -> 3.02 ms, parsort int64 on 4 workers 23.2 -> 21.8 ms, spawn unchanged (its
      // queue never holds two waiting tasks, so it deals one or none as before).
      const auto idleNow = static_cast<std::uint32_t>(
          std::max(1, s.idleWorkers.load(std::memory_order_relaxed)));
      Task* dealt[kDealtAtOnceMax];
      std::uint32_t n = 0;
      w->lock.lock(self);
      const std::uint32_t waiting = w->queue.size();
      if (waiting > 0 && (!asleep || waiting >= 2)) {
        std::uint32_t share = std::clamp(waiting / (idleNow + 1), 1u, kDealtAtOnceMax);
        if (shake::active()) share = 1 + shake::pick(share);  // (a shaken run varies it)
        for (; n < share; ++n) {
          Task* t = w->queue.popOldestToDeal();
          if (t == nullptr) break;
          if (t->listedOn == w) w->registry.unlist(t);  // it moves to `target`
          dealt[n] = t;
        }
      }
      w->lock.unlock();
      if (n == 0) {
        if (waiting == 0) return;
        continue;
      }
      w->dealt.store(w->dealt.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
      for (std::uint32_t k = 0; k < n; ++k) {
        RT_TRACE(trace::Kind::Dealt, trace::workerTrack(w->index), dealt[k]->id,
                 static_cast<std::uint64_t>(target->index));
      }
      target->received.fetch_add(n, std::memory_order_relaxed);
      enqueueDealt(target, dealt, n);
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
