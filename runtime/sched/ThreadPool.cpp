#include "runtime/sched/ThreadPool.h"

#include <cstdio>

#include "runtime/base/HeapAccounting.h"
#include "runtime/platform/Cpu.h"
#include "runtime/sched/stacks/StackPool.h"

namespace rt {

namespace {

// With one worker: the processor that every thread serving it runs on, chosen (and the
// main thread placed there) when the first worker thread starts.
int sharedProcessor() {
  Sched& s = *gSched;
  int processor = s.sharedProcessor.load(std::memory_order_acquire);
  if (processor >= 0) return processor;
  s.idleLock.lock();
  processor = s.sharedProcessor.load(std::memory_order_relaxed);
  if (processor < 0) {
    processor = platform::currentProcessor();
    if (processor >= 0) {
      s.mainThreadPlacement = platform::threadProcessors(s.mainThreadId);
      platform::placeThread(s.mainThreadId, processor);
    }
    s.sharedProcessor.store(processor, std::memory_order_release);
  }
  s.idleLock.unlock();
  return processor;
}

}  // namespace

OsThread* takeIdleThread(bool& isNew) {
  Sched& s = *gSched;
  s.idleLock.lock();
  OsThread* t = s.idleThreads.popFront();
  if (t != nullptr) {
    t->onIdleList = false;
    t->claimed.store(true, std::memory_order_relaxed);
    isNew = false;
  } else {
    isNew = true;
    t = new OsThread();
    s.workerThreads.push_back(t);
    t->number = static_cast<int>(s.workerThreads.size());
  }
  s.idleLock.unlock();
  return t;
}

OsThread* chooseServer(Task* front, bool& isNew) {
  isNew = false;
  if (front->isMain) return &gSched->mainThread;
  return takeIdleThread(isNew);
}

void deliverWorker(OsThread* to, Worker* w, bool isNew) {
  [[maybe_unused]] Worker* before = to->handed.exchange(w, std::memory_order_acq_rel);
  RT_ASSERT(before == nullptr, "a thread is handed one worker at a time");
  if (!isNew) {
    to->wake.unpark();
    return;
  }
  // With one worker, the threads that serve it take turns: one runs while the others
  // sleep. Keeping them all on one processor (the one where the first hand-over happened,
  // the main thread included) makes each hand-over a switch on that processor instead of
  // a wake-up of another one, which costs hundreds of microseconds on virtual machines.
  // With several workers the threads spread over the processors.
  platform::ThreadPlacement placement;
  if (gSched->workerCount == 1) placement.processor = sharedProcessor();
  // Named for gdb, top -H and perf, from its start on.
  char name[16];
  std::snprintf(name, sizeof name, "qsortt-w%d", to->number);
  placement.name = name;
  if (!to->thread.start(gSched->workerThreadMain, to, placement)) outOfMemory();
}

void startWorkerThreads(OsThread* const* servers, Worker* const* workers, int n) {
  if (n <= 0) return;
  for (int k = 0; k + 1 < n; ++k) {
    servers[k]->startsNext = servers[k + 1];
    servers[k]->startsNextWorker = workers[k + 1];
  }
  deliverWorker(servers[0], workers[0], true);
}

void startNextInChain(OsThread* self) {
  OsThread* next = self->startsNext;
  if (next == nullptr) return;
  self->startsNext = nullptr;
  deliverWorker(next, self->startsNextWorker, true);
}

void offerIdle(OsThread* self) {
  if (self->isMain) return;
  Sched& s = *gSched;
  s.idleLock.lock();
  // A thread taken from the list but not yet handed its worker (the taker stores `handed`
  // after the lock is gone) must not go back on it: a second taker would hand it a second
  // worker, and the first would be lost with its owner set to a thread that serves another.
  if (!self->onIdleList && !self->claimed.load(std::memory_order_relaxed) &&
      self->handed.load(std::memory_order_acquire) == nullptr) {
    s.idleThreads.pushFront(self);
    self->onIdleList = true;
  }
  s.idleLock.unlock();
}

bool waitForWorker(OsThread* self) {
  Sched& s = *gSched;
  offerIdle(self);
  // A worker handed away usually comes back within microseconds (a short task ran, or
  // the main task was woken): look for it a little before sleeping, as idleWait() does.
  spinFor(kSpinTime, [&] {
    return self->handed.load(std::memory_order_relaxed) != nullptr ||
           s.terminating.load(std::memory_order_relaxed) ||
           !stillRunning(s, std::memory_order_relaxed) ||
           (self->isMain && s.mainFinished.load(std::memory_order_relaxed));
  });
  for (;;) {
    if (Worker* w = self->handed.exchange(nullptr, std::memory_order_acq_rel)) {
      RT_ASSERT(self->worker == nullptr, "a thread serves one worker at a time");
      self->claimed.store(false, std::memory_order_relaxed);
      self->worker = w;
      return true;
    }
    if (s.terminating.load(std::memory_order_acquire)) return false;
    if (self->isMain && (s.mainFinished.load(std::memory_order_acquire) || runEnded()))
      return false;
    StackPool::releaseThreadCache();  // (so that an idle runtime has them all in the pool)
    self->wake.park();
  }
}

std::vector<OsThread*> allWorkerThreads() {
  Sched& s = *gSched;
  s.idleLock.lock();
  std::vector<OsThread*> threads = s.workerThreads;
  s.idleLock.unlock();
  return threads;
}

}  // namespace rt
