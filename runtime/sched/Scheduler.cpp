// Task scheduler: workers, the threads that serve them, time slices, blocking calls, the
// bound main task, work sharing, the idle check and the stop of all tasks.
//
// Owns: the workers (Worker.h), the OS thread records (the main thread's, the worker
// threads', the idle pool), the timer, the run state and the main task.
//
// How it runs (see docs/runtime.md for the long form):
//  - Every serving thread runs serve(): pop the front task of its worker, switch into it,
//    and act on why it switched back (yield, wait, finish, park, abandon). A task that
//    waits, yields or finishes while another task this thread may run is ready switches
//    straight into it (leaveTask); that task then does what serve() would have done.
//  - The main task runs only on the main thread: a thread that finds the main task at the
//    front of its worker hands the worker to the main thread; the main thread, finding
//    another task at the front, hands its worker to an idle (or new) worker thread.
//  - A blocking call releases the worker in place: if ready tasks wait, the worker is
//    handed to another thread; otherwise it is left free (owner == nullptr) and whoever
//    makes it non-empty finds it a thread. After the call the task takes its worker back
//    if it is free, or queues for it and parks its thread.
//  - The timer sets a worker's `attention` flag when its running task's slice has ended;
//    switch points see the flag and give way. An idle worker sets another bit of a busy
//    worker's flag to ask for work: the running task then deals and goes on.
//
// Stuck tasks (the idle check): reachability of a waiting task's slot is decided
// conservatively. Any task that is ready, running or inside a blocking call may hold a
// reference to any slot, so while one exists, no waiting task is declared stuck. When
// none exists (checked under every worker lock at once: empty queues, nothing running,
// no blocking call in progress), no task can ever put into or take from any slot again,
// so every waiting task is stuck and receives the stuck-task failure. This finds every
// deadlock of the whole process, but a group of tasks deadlocked among themselves while
// other tasks still run is found only once those others finish or wait too.
//
// Invariants: see Worker.h and Task.h. Additionally: blockingInProgress counts tasks in
// state Blocking and is changed only under the lock of the worker that the task leaves or
// rejoins; a task is Ready exactly when it is in a ready queue.
// Locking order: slot lock < Task::failureLock; slot lock < worker lock; at most one
// worker lock, except in idleCheck() and deliverFailure() (all, in index order, no other
// lock held); the idle mutex is never held together with a worker lock by the same thread
// for longer than the pop of an idle thread.
// Waiting tasks: each worker lists the tasks that wait on a slot after running on it (the
// registry the idle check and failure delivery read); see registerWaiting().
#include "runtime/sched/Scheduler.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "runtime/base/ErrorLine.h"
#include "runtime/platform/SanitizerBuild.h"
#include "runtime/base/HeapAccounting.h"
#include "runtime/base/Settings.h"
#include "runtime/sched/SchedulerInternal.h"
#include "runtime/sched/Task.h"
#include "runtime/sched/Timer.h"
#include "runtime/sched/Worker.h"
#include "runtime/platform/Cpu.h"
#include "runtime/platform/ProcessBarrier.h"
#include "runtime/platform/Thread.h"
#include "runtime/platform/VirtualMemory.h"

namespace rt {

namespace detail {
thread_local SwitchCheck tlSwitchCheck;
}  // namespace detail

namespace {

enum class RunState : int { Running = 0, Ended = 1, ShuttingDown = 2 };

std::atomic<std::uint32_t> noAttention{0};  // the flag a task without worker looks at

// Fields are grouped by how they are used, each group on cache lines of its own: the
// read-mostly settings and run state that every switch looks at must not share a line
// with the counters that every fork or idle transition writes.
struct Sched {
  // Read-mostly: set at start, or changed once per run.
  Worker* workers = nullptr;
  int workerCount = 0;
  std::atomic<int> runState{0};
  std::atomic<bool> idleCheckRequested{false};
  std::atomic<bool> mainFinished{false};
  std::atomic<bool> terminating{false};  // tests: threads leave their loops
  std::atomic<bool> timerStarted{false};
  bool sliceZero = false;
  bool sharing = true;
  bool canSpin = false;  // several workers and processors
  std::int64_t tickMs = 20;
  std::int64_t ticksPerSlice = 1;
  std::int64_t ticksForIdle = 15;  // 0: no idle check
  int mainThreadId = 0;  // the OS's identifier of the main thread
  Task* mainTask = nullptr;
  std::atomic<int> outcome{static_cast<int>(MainOutcome::Completed)};

  // Written by every fork.
  alignas(64) std::atomic<std::uint64_t> nextTaskId{1};

  // Written by idle transitions and blocking calls.
  alignas(64) std::atomic<int> idleWorkers{0};  // workers whose owner found nothing to run
  // Bit i of word i / 64: worker i is idle (as Worker::idle), so that a worker about to
  // deal finds the idle ones without reading every worker's record.
  std::atomic<std::uint64_t> idleMask[(kMaxWorkerCount + 63) / 64] = {};
  std::atomic<int> blockingInProgress{0};
  std::atomic<std::uint64_t> blockingCalls{0};

  // Statistics and the timer's bookkeeping.
  alignas(64) std::atomic<std::int64_t> liveTasks{0};
  std::atomic<std::int64_t> ownedLive{0};  // one worker: see noteLive
  std::atomic<std::int64_t> peakLiveTasks{0};
  std::atomic<std::uint64_t> lastStarts{0};
  std::int64_t idleTicks = 0;  // timer thread only

  alignas(64) OsThread mainThread;
  std::mutex idleMutex;
  OsThread* idleThreads = nullptr;      // guarded by idleMutex
  std::vector<OsThread*> workerThreads;  // guarded by idleMutex; every thread ever started
  Timer timer;
  std::once_flag timerOnce;
  std::atomic<int> sharedProcessor{-1};  // with one worker, see sharedProcessor()
  platform::ProcessorSet mainThreadPlacement;  // the main thread's before that (tests)
};

// The helpers of the switch path (a task waiting, giving way or ending, and the wake-up or
// fork that makes one ready) are inlined into it, where each is specialised for the reason
// of the switch and costs no register saves of its own; plain wrappers serve the other
// callers. That is 5 to 8% of the instructions of a switch.
#define RT_SWITCH_PATH inline __attribute__((always_inline))

// The largest block of task identifiers a thread reserves at once (takeTaskId).
constexpr std::uint64_t kIdBlockMax = 64;

Sched* gSched = nullptr;
thread_local OsThread* tlSelf = nullptr;
std::atomic<ForkedFailureReporter> gReporter{nullptr};

// Reads the thread record afresh. A task may resume on another thread after any switch,
// so code that runs after a switch must not reuse a thread-local address computed before.
__attribute__((noinline)) OsThread* selfNow() {
  asm volatile("" ::: "memory");
  return tlSelf;
}

// Whether the calling thread serves `w`: only that thread takes w's lock on the owner's
// path (OwnerBiasedLock). A thread's `worker` is set by the thread itself once a worker
// is handed to it, and cleared by it after it has handed the worker on.
bool servesWorker(const Worker* w) {
  OsThread* self = selfNow();
  return self != nullptr && self->worker == w;
}

bool runEnded() {
  return gSched && gSched->runState.load(std::memory_order_acquire) != 0;
}

// Whether `t` must stop for good: every task once the run has ended (interrupt, heap
// exhausted); every task but the main one during shut-down, which the main task runs.
bool mustAbandon(const Task* t) {
  if (!gSched) return false;
  int state = gSched->runState.load(std::memory_order_acquire);
  if (state == static_cast<int>(RunState::Ended)) return true;
  return state == static_cast<int>(RunState::ShuttingDown) && !t->isMain;
}

void setSwitchCheck(Worker* w, const Task* t) {
  detail::tlSwitchCheck.attention = w ? &w->attention : &noAttention;
  detail::tlSwitchCheck.stackLimit = t ? t->stack.limit : nullptr;
}

// What the running task's stack limit reads as once it has asked to give way at its next
// switch point: above every frame, so that the next switch point takes its slow path.
const char* const kGiveWayLimit = reinterpret_cast<const char*>(~std::uintptr_t{0});

// Makes the calling thread's running task give way at its next switch point. Out of line:
// the thread-local record is found afresh (the caller may have switched threads).
__attribute__((noinline)) void askToGiveWay() { detail::tlSwitchCheck.stackLimit = kGiveWayLimit; }

void clearSwitchCheck() {
  detail::tlSwitchCheck.attention = nullptr;
  detail::tlSwitchCheck.stackLimit = nullptr;
}

bool onTickThunk();

void defaultReporter(const Failure& failure) {
  errorBelch("%s", reportBytes(failure.render()).c_str());
}

// The timer starts when there is something to time: a second task, or a wait. A run that
// forks nothing and never waits (budget 1 or below) starts no thread at all.
void startTimerOnce() {
  Sched& s = *gSched;
  std::call_once(s.timerOnce, [&s] {
    s.timer.start(s.tickMs, onTickThunk);
    s.timerStarted.store(true, std::memory_order_release);
  });
}

inline void ensureTimer() {
  Sched& s = *gSched;
  if (!s.timerStarted.load(std::memory_order_relaxed) && s.tickMs > 0) startTimerOnce();
}

// The main task's stack starts this far below runMainTask's frame (room for the calls that
// switch to the scheduler's stack), and the main thread's scheduler context gets a stack
// of this size.
constexpr std::ptrdiff_t kMainTaskFrameMargin = 4 * 1024;
constexpr std::size_t kMainSchedulerStackBytes = 256 * 1024;

// --- threads ---------------------------------------------------------------------------

void workerThreadMain(void* self);

// An idle worker thread, or a new record for a thread to start. Never the main thread.
OsThread* takeIdleThread(bool& isNew) {
  Sched& s = *gSched;
  std::lock_guard<std::mutex> lock(s.idleMutex);
  if (OsThread* t = s.idleThreads) {
    s.idleThreads = t->nextIdle;
    t->nextIdle = nullptr;
    t->onIdleList = false;
    isNew = false;
    return t;
  }
  isNew = true;
  auto* t = new OsThread();
  s.workerThreads.push_back(t);
  return t;
}

// With one worker: the processor that every thread serving it runs on, chosen (and the
// main thread placed there) when the first worker thread starts.
int sharedProcessor() {
  Sched& s = *gSched;
  int processor = s.sharedProcessor.load(std::memory_order_acquire);
  if (processor >= 0) return processor;
  std::lock_guard<std::mutex> lock(s.idleMutex);
  processor = s.sharedProcessor.load(std::memory_order_relaxed);
  if (processor < 0) {
    processor = platform::currentProcessor();
    if (processor >= 0) {
      s.mainThreadPlacement = platform::threadProcessors(s.mainThreadId);
      platform::placeThread(s.mainThreadId, processor);
    }
    s.sharedProcessor.store(processor, std::memory_order_release);
  }
  return processor;
}

// Hands `w` to `to`; the caller has already made `to` the owner of `w`.
void deliverWorker(OsThread* to, Worker* w, bool isNew) {
  to->handed.store(w, std::memory_order_release);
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
  if (!to->thread.start(workerThreadMain, to, placement)) outOfMemory();
}

// Under w->lock: picks the thread that will serve `w` for a task `front` at its front.
OsThread* chooseServer(Task* front, bool& isNew) {
  isNew = false;
  if (front->isMain) return &gSched->mainThread;
  return takeIdleThread(isNew);
}

// --- ready queues ------------------------------------------------------------------------

void pushBack(Worker* w, Task* t) {
  t->next = nullptr;
  t->prev = w->tail;
  if (w->tail) {
    w->tail->next = t;
  } else {
    w->head = t;
  }
  w->tail = t;
  w->count.store(w->count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

RT_SWITCH_PATH Task* popFront(Worker* w) {
  Task* t = w->head;
  if (!t) return nullptr;
  if (w->warmedCount > 0 && --w->warmedCount == 0) w->warmedTo = nullptr;
  w->head = t->next;
  if (w->head) {
    w->head->prev = nullptr;
  } else {
    w->tail = nullptr;
  }
  t->next = t->prev = nullptr;
  w->count.store(w->count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  return t;
}

// Starts fetching what the next queued tasks will touch first, while the task being started
// runs. With many tasks queued, each was last touched a whole round of the queue ago, and
// its record and the top of its stack (its saved context and innermost frames) have left
// the caches and the TLB; fetched on demand, one line after the other as the resumed
// frames return, they cost most of a switch.
//  - Stacks, kStacksAtOnce at a time: stacks lie megabytes apart, each top page needing a
//    page walk of its own, and a prefetch waits for its walk; issued together, the walks
//    overlap.
//  - Records, one a start, kept kRecordsAhead ahead of the front (warmedTo): the stack
//    prefetch reads the records of the tasks it covers, and the run needs only the next
//    pointer of the last record it fetched.
// Called with w->lock held; prefetches never fault.
RT_SWITCH_PATH void prefetchAhead(Worker* w) {
  constexpr std::uint32_t kStacksAtOnce = 8;
  constexpr std::uint32_t kRecordsAhead = kStacksAtOnce + 2;
  constexpr int kStackLines = 8;
  constexpr int kLine = 64;
  // A short queue was touched too recently to have left the caches.
  if (w->count.load(std::memory_order_relaxed) < 2 * kStacksAtOnce) return;
  // (Two records a start while the run is short, so that it reaches its length.)
  for (int step = 0; step < 2 && w->warmedCount < kRecordsAhead; ++step) {
    const Task* n = w->warmedTo ? w->warmedTo->next : w->head;
    if (n == nullptr) break;
    const char* record = reinterpret_cast<const char*>(n);
    for (std::size_t at = 0; at < sizeof(Task) + kLine - 1; at += kLine)
      __builtin_prefetch(record + at);
    w->warmedTo = n;
    ++w->warmedCount;
  }
  if (++w->startsSinceStacks < kStacksAtOnce) return;
  w->startsSinceStacks = 0;
  const Task* t = w->head;
  for (std::uint32_t i = 0; i < kStacksAtOnce && t != nullptr; ++i, t = t->next) {
    if (const char* sp = static_cast<const char*>(t->context)) {  // (null: not started)
      for (int line = 0; line < kStackLines; ++line) __builtin_prefetch(sp + line * kLine);
    }
  }
}

// The task at the back, unless it is the main task (which stays with its worker).
Task* popBackNonMain(Worker* w) {
  Task* t = w->tail;
  if (!t || t->isMain) return nullptr;
  if (t == w->warmedTo) {
    w->warmedTo = t->prev;
    --w->warmedCount;
  }
  w->tail = t->prev;
  if (w->tail) {
    w->tail->next = nullptr;
  } else {
    w->head = nullptr;
  }
  t->next = t->prev = nullptr;
  w->count.store(w->count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  return t;
}

// --- the registry of waiting tasks ----------------------------------------------------------

// Each worker lists the tasks that have waited on a slot after running on it (for the idle
// check and failure delivery). A task that waits is marked waiting (liveHome) under the
// worker's lock that the switch takes anyway, and unmarked when it is made ready under the
// lock the wake-up takes; it joins the list the first time it waits there and stays in it
// while it keeps running on that worker, so that tasks that wait over and over (two tasks
// passing values back and forth) do not relink at every wait. It leaves the list when it
// finishes (finishTaskRecord) or when it is dealt to another worker (shareWork), the one
// way a task changes workers; so a task is in at most one list, that of its own worker.
void linkWaiter(Worker* w, Task* t) REQUIRES(w->lock) {
  t->listedOn = w;
  t->livePrev = nullptr;
  t->liveNext = w->liveHead;
  if (w->liveHead) w->liveHead->livePrev = t;
  w->liveHead = t;
}

void unlinkWaiter(Worker* w, Task* t) REQUIRES(w->lock) {
  if (t->livePrev) {
    t->livePrev->liveNext = t->liveNext;
  } else {
    w->liveHead = t->liveNext;
  }
  if (t->liveNext) t->liveNext->livePrev = t->livePrev;
  t->liveNext = t->livePrev = nullptr;
  t->listedOn = nullptr;
}

void registerWaiting(Worker* w, Task* t) REQUIRES(w->lock) {
  if (t->listedOn != w) linkWaiter(w, t);  // (listedOn is null or w: see above)
  t->liveHome.store(w, std::memory_order_relaxed);
}

void unregisterWaiting(Worker* w, Task* t) REQUIRES(w->lock) {
  if (t->liveHome.load(std::memory_order_relaxed) != w) return;
  t->liveHome.store(nullptr, std::memory_order_relaxed);
}

// A task that is about to be destroyed leaves the list it is in.
void finishTaskRecord(Task* t) {
  if (Worker* w = t->listedOn) {
    w->lock.lock(servesWorker(w));
    unlinkWaiter(w, t);
    w->lock.unlock();
  }
}

// For a task that has switched out to wait on a slot whose lock the caller still holds:
// enters it in its worker's registry of waiting tasks, unless a failure was sent to it
// before; then it leaves the slot's queue instead and false is returned (the caller makes
// it ready). Checked under the worker lock that deliverFailure() takes after posting the
// failure, so one of the two always sees the other.
bool registerOrEndWait(Task* t) {
  Worker* home = t->worker;
  home->lock.lock(servesWorker(home));
  if (t->hasPendingFailure.load(std::memory_order_acquire)) {
    home->lock.unlock();
    t->waitingOn.load(std::memory_order_relaxed)->cancelWaitLocked(t);
    return false;
  }
  registerWaiting(home, t);
  home->lock.unlock();
  return true;
}

// A new task's identifier with several workers (with one, enqueue() numbers tasks under
// the worker's lock). A thread reserves identifiers from the shared counter a block at a
// time and hands them out while the counter still ends where its block ends, that is,
// while no other thread has reserved any since. That keeps creation order: a fork that
// happens after another thread's fork (through any chain of wake-ups, hand-overs or slot
// operations) sees that thread's reservation, so it either holds a later block or takes
// one. A block that has gone stale is dropped (its identifiers are never used: there are
// gaps, never repeats). Blocks grow while they stay fresh (a task forking alone numbers
// 64 tasks per locked increment) and shrink back to one identifier once other threads
// reserve too. `self`: the calling thread (null outside the runtime's threads).
TaskId takeTaskId(OsThread* self) {
  Sched& s = *gSched;
  if (self == nullptr) return s.nextTaskId.fetch_add(1, std::memory_order_relaxed);
  if (self->idNext < self->idEnd &&
      s.nextTaskId.load(std::memory_order_relaxed) == self->idEnd)
    return self->idNext++;
  const TaskId first = s.nextTaskId.fetch_add(self->idBlock, std::memory_order_relaxed);
  // Straight after this thread's last block: a larger one next time; after others': one.
  const bool followed = first == self->idEnd;
  self->idNext = first + 1;
  self->idEnd = first + self->idBlock;
  self->idBlock = followed ? std::min<std::uint64_t>(self->idBlock * 2, kIdBlockMax) : 1;
  return first;
}

// Makes `t` ready at the back of `w`'s queue and makes sure a thread serves `w`. A new
// task (identifier 0) of a runtime with one worker is numbered here, under the lock that
// every fork then takes: identifiers follow creation order without a shared increment.
// Returns the task's identifier. Inlined where a task is made ready all the time (a wake-up
// from a slot, a fork); enqueue() below is the same for the other callers.
RT_SWITCH_PATH TaskId enqueueInline(Worker* w, Task* t) {
  OsThread* wakeThread = nullptr;
  OsThread* handTo = nullptr;
  bool isNew = false;
  t->worker = w;
  w->lock.lock(servesWorker(w));
  // A task leaving a slot's queue leaves the registry of waiting tasks: it is made ready on
  // its own worker, where it joined (a waiting task's worker does not change).
  unregisterWaiting(w, t);
  if (t->id == 0) {
    t->id = gSched->nextTaskId.load(std::memory_order_relaxed);
    gSched->nextTaskId.store(t->id + 1, std::memory_order_relaxed);
  }
  const TaskId id = t->id;
  t->state = TaskState::Ready;
  pushBack(w, t);
  if (w->owner == nullptr) {
    handTo = chooseServer(w->head, isNew);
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
  return id;
}

TaskId enqueue(Worker* w, Task* t) { return enqueueInline(w, t); }

// Deals ready tasks of `w` to idle workers, one each, keeping w's front task. Workers that
// are awake (spinning for work) are served first: they take a task at once. A sleeping
// worker costs a kernel wake-up, which is worth it only for a backlog: it gets a task
// when at least two wait besides the front one. (Otherwise a task that forks in a loop
// would be handed from sleeper to sleeper, each hand-over waiting for a wake-up.)
void shareWork(Worker* w) {
  Sched& s = *gSched;
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 1; i < s.workerCount; ++i) {
      if (s.idleWorkers.load(std::memory_order_relaxed) <= 0) return;
      const int j = (w->index + i) % s.workerCount;
      const std::uint64_t idleBits = s.idleMask[j / 64].load(std::memory_order_relaxed);
      if ((idleBits & (std::uint64_t{1} << (j % 64))) == 0) continue;
      Worker* target = &s.workers[j];
      if (!target->idle.load(std::memory_order_relaxed)) continue;
      bool asleep = target->asleep.load(std::memory_order_relaxed);
      if (asleep != (pass == 1)) continue;
      w->lock.lock(servesWorker(w));
      std::uint32_t waiting = w->count.load(std::memory_order_relaxed);
      Task* t = (waiting > 0 && (!asleep || waiting >= 2)) ? popBackNonMain(w) : nullptr;
      if (t != nullptr && t->listedOn == w) unlinkWaiter(w, t);  // it moves to `target`
      w->lock.unlock();
      if (!t) {
        if (waiting == 0) return;
        continue;
      }
      enqueue(target, t);
    }
  }
}

// Called by the owner of `idle`, which found nothing to run: a busy worker with tasks
// waiting in its queue deals them out at its running task's next switch point (a worker
// deals otherwise only when it starts a task, which a long-running task may not let it do
// for a long time).
void askForWork(Worker* idle) {
  Sched& s = *gSched;
  for (int i = 1; i < s.workerCount; ++i) {
    Worker& v = s.workers[(idle->index + i) % s.workerCount];
    if (v.count.load(std::memory_order_relaxed) == 0 ||
        v.running.load(std::memory_order_relaxed) == nullptr ||
        (v.attention.load(std::memory_order_relaxed) & kShareWork) != 0)
      continue;
    v.attention.fetch_or(kShareWork, std::memory_order_relaxed);
    return;  // one busy worker at a time: its dealing may serve every idle worker
  }
}

// The count of live tasks and its peak (statistics), kept without contention:
//  - with one worker, the thread serving it (one at a time; the hand-over orders them)
//    counts in ownedLive with plain loads and stores; a thread without the worker (a fork
//    from outside any task) counts in liveTasks with an atomic add;
//  - with several workers, each thread adds its changes to liveTasks in batches, so that
//    forks and ends on different workers do not contend for one counter; the count and
//    its peak then lag by less than kLiveBatch per thread.
constexpr std::int64_t kLiveBatch = 64;
thread_local std::int64_t tLivePending = 0;

void raisePeak(std::int64_t now) {
  Sched& s = *gSched;
  std::int64_t peak = s.peakLiveTasks.load(std::memory_order_relaxed);
  while (now > peak &&
         !s.peakLiveTasks.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

// `self`: the calling thread (null outside the runtime's threads).
RT_SWITCH_PATH void noteLive(OsThread* self, std::int64_t delta) {
  Sched& s = *gSched;
  if (s.workerCount == 1) {
    if (self != nullptr && self->worker != nullptr) {
      std::int64_t owned = s.ownedLive.load(std::memory_order_relaxed) + delta;
      s.ownedLive.store(owned, std::memory_order_relaxed);
      if (delta < 0) return;
      std::int64_t now = owned + s.liveTasks.load(std::memory_order_relaxed);
      if (now > s.peakLiveTasks.load(std::memory_order_relaxed)) raisePeak(now);
      return;
    }
    raisePeak(s.liveTasks.fetch_add(delta, std::memory_order_relaxed) + delta +
              s.ownedLive.load(std::memory_order_relaxed));
    return;
  }
  tLivePending += delta;
  if (tLivePending < kLiveBatch && tLivePending > -kLiveBatch) return;
  std::int64_t now =
      s.liveTasks.fetch_add(tLivePending, std::memory_order_relaxed) + tLivePending;
  tLivePending = 0;
  raisePeak(now);
}

// --- failures delivered to tasks -----------------------------------------------------------

// Sends `failure` to `t`; a task waiting on a slot is taken out of the slot's queue and
// made ready at once, whatever its mask.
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
  detail::SlotCore* slot = nullptr;
  {
    Sched& s = *gSched;
    for (int i = 0; i < s.workerCount; ++i)
      s.workers[i].lock.lock(servesWorker(&s.workers[i]), /*counts=*/false);
    if (t->liveHome.load(std::memory_order_relaxed) != nullptr) {
      slot = t->waitingOn.load(std::memory_order_relaxed);
      if (slot) slot->retain();
    }
    for (int i = s.workerCount - 1; i >= 0; --i) s.workers[i].lock.unlock();
  }
  if (slot) {
    bool removed = slot->cancelWait(t);
    slot->release();
    if (removed) {
      t->waitFailed = true;
      enqueue(t->worker, t);
      return;
    }
  }
  // Running, ready or blocked in the OS: raised at its next switch point.
  Sched& s = *gSched;
  for (int i = 0; i < s.workerCount; ++i)
    s.workers[i].attention.store(kGiveWay, std::memory_order_relaxed);
}

// --- the idle check ----------------------------------------------------------------------------

// Takes every worker lock in index order (the one place that holds several).
void idleCheck() NO_THREAD_SAFETY_ANALYSIS {
  Sched& s = *gSched;
  std::vector<Task*> stuck;
  for (int i = 0; i < s.workerCount; ++i)
    s.workers[i].lock.lock(servesWorker(&s.workers[i]), /*counts=*/false);
  bool quiescent = s.blockingInProgress.load(std::memory_order_relaxed) == 0;
  for (int i = 0; quiescent && i < s.workerCount; ++i) {
    Worker& w = s.workers[i];
    if (w.count.load(std::memory_order_relaxed) != 0 ||
        w.running.load(std::memory_order_relaxed) != nullptr)
      quiescent = false;
  }
  if (quiescent) {
    for (int i = 0; i < s.workerCount; ++i)
      for (Task* t = s.workers[i].liveHead; t; t = t->liveNext)
        if (t->liveHome.load(std::memory_order_relaxed) != nullptr &&
            t->state == TaskState::Waiting)
          stuck.push_back(t);
  }
  for (int i = s.workerCount - 1; i >= 0; --i) s.workers[i].lock.unlock();
  // An idle runtime gives back the stacks it kept for reuse while it was busy.
  StackPool::trimIdle();
  for (Task* t : stuck) deliverFailure(t, std::make_exception_ptr(BlockedIndefinitelyOnSlot()));
}

// Called by the timer every tick. False when the runtime has been idle for the idle
// interval: the timer then pauses until a task runs again.
bool onTick() {
  Sched& s = *gSched;
  if (s.runState.load(std::memory_order_relaxed) != 0) return true;
  bool anyRunning = false;
  std::uint64_t starts = 0;
  for (int i = 0; i < s.workerCount; ++i) {
    Worker& w = s.workers[i];
    starts += w.taskStarts.load(std::memory_order_relaxed);
    if (w.running.load(std::memory_order_relaxed) != nullptr) {
      anyRunning = true;
      w.busyNs.fetch_add(static_cast<std::uint64_t>(s.tickMs) * 1000000,
                         std::memory_order_relaxed);
      if (w.ticks.fetch_add(1, std::memory_order_relaxed) + 1 >=
          static_cast<std::uint32_t>(std::max<std::int64_t>(s.ticksPerSlice, 1)))
        w.attention.store(kGiveWay, std::memory_order_relaxed);
    }
  }
  if (anyRunning || starts != s.lastStarts.load(std::memory_order_relaxed)) {
    s.lastStarts.store(starts, std::memory_order_relaxed);
    s.idleTicks = 0;
    return true;
  }
  if (s.ticksForIdle == 0) return true;
  if (++s.idleTicks < s.ticksForIdle) return true;
  // Idle: the next worker that finds its queue empty looks for stuck tasks.
  s.idleTicks = 0;
  s.idleCheckRequested.store(true, std::memory_order_release);
  for (int i = 0; i < s.workerCount; ++i) {
    Worker& w = s.workers[i];
    w.lock.lock(servesWorker(&w), /*counts=*/false);
    OsThread* owner = w.ownerSleeping ? w.owner : nullptr;
    if (owner) w.ownerSleeping = false;
    w.lock.unlock();
    if (owner) {
      owner->wake.unpark();
      break;
    }
  }
  return false;
}

bool onTickThunk() { return onTick(); }

// --- serving a worker ---------------------------------------------------------------------------

// How long an idle thread keeps looking before it sleeps. Waking a sleeping thread costs
// a kernel round trip (tens of microseconds on virtual machines), while work dealt to a
// spinning thread is picked up at once. Only with several workers and processors: with
// one worker, the thread that would spin holds the processor its partner needs.
constexpr std::chrono::microseconds kSpinTime{50};

// Spins until `done()` or `limit` has passed; returns done()'s last answer.
template <class Done>
bool spinFor(std::chrono::microseconds limit, Done done) {
  if (!gSched->canSpin) return done();
  auto until = std::chrono::steady_clock::now() + limit;
  for (unsigned i = 1;; ++i) {
    if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (i % 64 == 0 && std::chrono::steady_clock::now() > until) return false;
  }
}

// Puts a worker thread without a worker on the idle list (once), so that the next thread
// that needs one takes it instead of starting another.
void offerIdle(OsThread* self) {
  if (self->isMain) return;
  std::lock_guard<std::mutex> lock(gSched->idleMutex);
  if (!self->onIdleList && self->handed.load(std::memory_order_acquire) == nullptr) {
    self->nextIdle = gSched->idleThreads;
    gSched->idleThreads = self;
    self->onIdleList = true;
  }
}

// Waits until another thread hands this thread a worker (or the run ends).
// Returns false when the thread should leave its loop.
bool waitForWorker(OsThread* self) {
  Sched& s = *gSched;
  offerIdle(self);
  // A worker handed away usually comes back within microseconds (a short task ran, or
  // the main task was woken): look for it a little before sleeping, as idleWait() does.
  spinFor(kSpinTime, [&] {
    return self->handed.load(std::memory_order_relaxed) != nullptr ||
           s.terminating.load(std::memory_order_relaxed) ||
           s.runState.load(std::memory_order_relaxed) != 0 ||
           (self->isMain && s.mainFinished.load(std::memory_order_relaxed));
  });
  for (;;) {
    if (Worker* w = self->handed.exchange(nullptr, std::memory_order_acq_rel)) {
      self->worker = w;
      return true;
    }
    if (s.terminating.load(std::memory_order_acquire)) return false;
    if (self->isMain && (s.mainFinished.load(std::memory_order_acquire) || runEnded()))
      return false;
    self->wake.park();
  }
}

// After a task switched out to wait: the lock of its slot, which it kept across the switch
// (and which the caller releases), with the wait counted.
RT_SWITCH_PATH SpinLock* takeWaitersSlotLock(OsThread* self) {
  SpinLock* slotLock = self->pendingUnlock;
  self->pendingUnlock = nullptr;
  if (Worker* w = self->worker)
    w->slotWaits.store(w->slotWaits.load(std::memory_order_relaxed) + 1,
                       std::memory_order_relaxed);
  return slotLock;
}

// Acts on the reason a task switched back to this thread's scheduler context. The
// worker's `running` field is left for the next pass of serve() to update under the lock
// it takes anyway; until then the idle check sees the worker as busy, which is safe.
// The slot lock released here was taken by the task before it switched out.
// `registered`: a waiting task is already in its worker's registry of waiting tasks.
void afterSwitch(OsThread* self, Task* t, SwitchReason reason,
                 bool registered = false) NO_THREAD_SAFETY_ANALYSIS {
  Sched& s = *gSched;
  switch (reason) {
    case SwitchReason::Yield:
      break;  // pushed back by serve() under the lock it takes next
    case SwitchReason::Wait: {
      SpinLock* slotLock = takeWaitersSlotLock(self);
      if (!registered && !registerOrEndWait(t)) {
        // A failure came before the task joined the registry: the wait ends at once.
        slotLock->unlock();
        t->waitFailed = true;
        enqueue(t->worker, t);
        break;
      }
      slotLock->unlock();  // the task's context is saved: wakers may now resume it
      break;
    }
    case SwitchReason::Finish: {
      bool wasMain = t->isMain;
      noteLive(self, -1);
      finishTaskRecord(t);
      taskdetail::destroyTask(t);
      if (wasMain) {
        s.mainTask = nullptr;
        s.mainFinished.store(true, std::memory_order_release);
      }
      break;
    }
    case SwitchReason::Park:
      // Queued for its worker after a blocking call; this thread has no worker now.
      enqueue(t->worker, t);
      s.blockingInProgress.fetch_sub(1, std::memory_order_relaxed);
      break;
    case SwitchReason::Abandon:
    case SwitchReason::Blocking:
      break;
  }
}


// An idle worker's owner: spins a little (so that work dealt to it or woken onto it is
// picked up without a kernel round trip), then sleeps until woken. Called and returns
// with w->lock not held.
void idleWait(OsThread* self, Worker* w) {
  Sched& s = *gSched;
  if (spinFor(kSpinTime, [&] {
        return w->count.load(std::memory_order_relaxed) != 0 ||
               s.idleCheckRequested.load(std::memory_order_relaxed) ||
               s.runState.load(std::memory_order_relaxed) != 0 ||
               s.terminating.load(std::memory_order_relaxed);
      }))
    return;
  w->lock.lock(self->worker == w);
  if (w->count.load(std::memory_order_relaxed) != 0) {
    w->lock.unlock();
    return;
  }
  w->ownerSleeping = true;
  w->asleep.store(true, std::memory_order_relaxed);
  w->lock.unlock();
  clearSwitchCheck();
  self->wake.park();
  w->lock.lock(self->worker == w);
  w->ownerSleeping = false;
  w->asleep.store(false, std::memory_order_relaxed);
  w->lock.unlock();
}

// Takes `t`, the front of `w`'s queue, off the queue and makes it the running task of `w`,
// with a fresh time slice. Called with w->lock held; releases it.
RT_SWITCH_PATH void startRunning(Worker* w, Task* t) RELEASE(w->lock) {
  Sched& s = *gSched;
  popFront(w);
  prefetchAhead(w);
  t->state = TaskState::Running;
  w->running.store(t, std::memory_order_relaxed);
  bool share = s.sharing && w->count.load(std::memory_order_relaxed) > 0 &&
               s.idleWorkers.load(std::memory_order_relaxed) > 0;
  w->lock.unlock();
  if (t->context == nullptr && !taskdetail::prepareStack(t)) outOfMemory();  // (first run)
  if (share) shareWork(w);
  s.timer.resume();
  w->ticks.store(0, std::memory_order_relaxed);
  w->attention.store(0, std::memory_order_relaxed);
  w->taskStarts.store(w->taskStarts.load(std::memory_order_relaxed) + 1,
                      std::memory_order_relaxed);
  setSwitchCheck(w, t);
}

// The scheduling loop of a thread. Returns when the thread should stop serving: for the
// main thread, when the main task has finished or the run ended.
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
    w->lock.lock(true);
    if (yielded) {
      yielded->state = TaskState::Ready;
      pushBack(w, yielded);
      yielded = nullptr;
    }
    Task* t = w->head;
    if (!t) {
      w->running.store(nullptr, std::memory_order_relaxed);
      if (s.idleCheckRequested.exchange(false, std::memory_order_acq_rel)) {
        w->lock.unlock();
        idleCheck();
        continue;
      }
      if (self->isMain && s.workerCount > 1) {
        // The main thread can run only the main task. With other workers to share work
        // with, its idle worker goes to a worker thread, which can take dealt tasks; it
        // comes back when the main task is at its front again.
        bool isNew = false;
        OsThread* to = takeIdleThread(isNew);
        w->owner = to;
        w->lock.unlock();
        self->worker = nullptr;
        clearSwitchCheck();
        deliverWorker(to, w, isNew);
        continue;
      }
      w->idle.store(true, std::memory_order_relaxed);
      s.idleMask[w->index / 64].fetch_or(std::uint64_t{1} << (w->index % 64),
                                         std::memory_order_relaxed);
      s.idleWorkers.fetch_add(1, std::memory_order_relaxed);
      w->lock.unlock();
      if (s.sharing) askForWork(w);
      idleWait(self, w);
      w->idle.store(false, std::memory_order_relaxed);
      s.idleMask[w->index / 64].fetch_and(~(std::uint64_t{1} << (w->index % 64)),
                                          std::memory_order_relaxed);
      s.idleWorkers.fetch_sub(1, std::memory_order_relaxed);
      continue;
    }
    if (t->isMain != self->isMain) {
      // Rule of the bound main task: hand the worker to the thread that may run `t`.
      bool isNew = false;
      OsThread* to = chooseServer(t, isNew);
      w->owner = to;
      w->running.store(nullptr, std::memory_order_relaxed);
      w->lock.unlock();
      self->worker = nullptr;
      clearSwitchCheck();
      // Idle before the hand-over: the main thread, when it gives the worker back soon
      // after, then finds this thread instead of starting another.
      offerIdle(self);
      deliverWorker(to, w, isNew);
      continue;
    }
    startRunning(w, t);
    taskdetail::SwitchBack back = taskdetail::runTask(self, t);
    setSwitchCheck(self->worker, nullptr);
    if (back.reason == SwitchReason::Yield) {
      yielded = back.from;
    } else {
      afterSwitch(self, back.from, back.reason);
    }
  }
}

// From a running task about to give up its thread for `reason` (Wait, Yield or Finish):
// the next task of the thread's worker, taken off the queue and started, when this thread
// may run it; then the task switches straight into it. Null when the scheduler context
// must decide: nothing ready (or only the main task, which needs a hand-over), the idle
// check, the end of the run, or the main thread. With `reason` Yield and nothing else
// ready, sets `keepRunning`: the task goes on with a fresh time slice.
RT_SWITCH_PATH Task* takeNextDirect(OsThread* self, SwitchReason reason,
                                    bool& keepRunning) {
  Sched& s = *gSched;
  keepRunning = false;
  Worker* w = self->worker;
  if (self->isMain || w == nullptr || s.runState.load(std::memory_order_acquire) != 0 ||
      s.terminating.load(std::memory_order_relaxed) ||
      s.idleCheckRequested.load(std::memory_order_relaxed))
    return nullptr;
  w->lock.lock(true);
  Task* next = w->head;
  Task* leaving = self->current;
  if (next == nullptr || next->isMain ||
      (reason == SwitchReason::Wait &&
       leaving->hasPendingFailure.load(std::memory_order_acquire))) {
    w->lock.unlock();  // (a waiting task joins the registry after its switch, afterSwitch)
    if (next == nullptr && reason == SwitchReason::Yield) {
      keepRunning = true;
      w->ticks.store(0, std::memory_order_relaxed);
      w->attention.store(0, std::memory_order_relaxed);
    }
    return nullptr;
  }
  if (reason == SwitchReason::Wait) registerWaiting(w, leaving);
  startRunning(w, next);  // releases the lock
  return next;
}

// Gives up the calling task's thread for `reason`: straight into the next ready task when
// there is one this thread may run, else through the scheduler context. Returns when the
// task is resumed (never for Finish).
RT_SWITCH_PATH void leaveTaskInline(Task* t, SwitchReason reason) {
  OsThread* self = t->runningOn;
  bool keepRunning = false;
  if (Task* next = takeNextDirect(self, reason, keepRunning)) {
    taskdetail::switchTo(t, next, reason);
  } else if (!keepRunning) {
    taskdetail::switchOut(t, reason);
  }
}

void leaveTask(Task* t, SwitchReason reason) { leaveTaskInline(t, reason); }

void workerThreadMain(void* arg) {
  auto* self = static_cast<OsThread*>(arg);
  tlSelf = self;
  taskdetail::initThreadContext(self);
  if (!waitForWorker(self)) return;
  if (runtimeSettings().pinWorkers)
    platform::pinCurrentThreadToProcessor(static_cast<unsigned>(self->worker->index));
  setSwitchCheck(self->worker, nullptr);
  serve(self);
  clearSwitchCheck();
}

// Ends the calling task for good when the run has ended. Never returns.
[[noreturn]] void abandonCurrentTask(Task* t) {
  taskdetail::switchOut(t, SwitchReason::Abandon);
  __builtin_unreachable();
}

// checkPendingFailures() for `t`, the calling task, known to the caller.
RT_SWITCH_PATH void checkPendingFailuresOf(Task* t) {
  if (mustAbandon(t)) abandonCurrentTask(t);
  if (t->hasPendingFailure.load(std::memory_order_acquire) && !t->masked) {
    if (std::exception_ptr e = t->takePendingFailure()) std::rethrow_exception(e);
  }
}

}  // namespace

// --- switches between tasks ------------------------------------------------------------------

// The receiving side of leaveTask()'s direct switch: what serve() does after a task has
// switched back to it, done by the task that was switched into.
void finishDirectSwitch(OsThread* self, Task* from,
                        SwitchReason reason) NO_THREAD_SAFETY_ANALYSIS {
  if (reason == SwitchReason::Yield) {
    Worker* w = self->worker;
    w->lock.lock(true);
    from->state = TaskState::Ready;
    pushBack(w, from);
    w->lock.unlock();
    return;
  }
  if (reason == SwitchReason::Wait) {
    // The waiting task joined the registry before the switch (takeNextDirect); its
    // context is saved now, so wakers may resume it.
    takeWaitersSlotLock(self)->unlock();
    return;
  }
  afterSwitch(self, from, reason, /*registered=*/true);
}

// The end of every task's first frame, once its body has returned.
[[noreturn]] void finishTask(Task* task) {
  leaveTask(task, SwitchReason::Finish);
  __builtin_unreachable();
}

// The same, for a task whose first frame makes the switch itself (Task.cpp: taskEntry).
Task* nextAfterFinish(Task* task) {
  bool keepRunning = false;
  return takeNextDirect(task->runningOn, SwitchReason::Finish, keepRunning);
}

// --- the task body ----------------------------------------------------------------------------

void runTaskBody(Task* task) {
  if (task->isMain) {
    try {
      task->action();
    } catch (...) {
      barf("a failure escaped the main task's top-level handler");
    }
    task->action = nullptr;
    return;
  }
  try {
    task->action();
  } catch (const BlockedIndefinitelyOnSlot&) {
    // Found stuck: ends silently.
  } catch (const TaskStopped&) {
    // Stopped from outside: ends silently.
  } catch (const Failure& failure) {
    try {
      ForkedFailureReporter report = gReporter.load(std::memory_order_acquire);
      (report ? report : defaultReporter)(failure);
    } catch (...) {
    }
  } catch (const std::exception& e) {
    try {
      errorBelch("%s", e.what());
    } catch (...) {
    }
  } catch (...) {
    barf("an unknown exception escaped a task");
  }
  task->action = nullptr;  // release what the closure holds while the stack is still ours
}

std::exception_ptr Task::takePendingFailure() {
  failureLock.lock();
  std::exception_ptr e = std::move(pendingFailure);
  pendingFailure = nullptr;
  hasPendingFailure.store(false, std::memory_order_relaxed);
  failureLock.unlock();
  return e;
}

// --- for the slots ---------------------------------------------------------------------------

// (Reads the thread's record here, at the call: out of line, so never from a copy kept
// across a switch.)
Task* sched::currentTaskNow() {
  OsThread* self = tlSelf;
  return self ? self->current : nullptr;
}

void sched::suspendInSlot(Task* task, SpinLock* slotLock) NO_THREAD_SAFETY_ANALYSIS {
  OsThread* self = task->runningOn;
  ensureTimer();
  task->state = TaskState::Waiting;
  self->pendingUnlock = slotLock;
  leaveTaskInline(task, SwitchReason::Wait);
  if (mustAbandon(task)) abandonCurrentTask(task);
}

void sched::makeReady(Task* task) { enqueueInline(task->worker, task); }

void sched::noteSlotWait() {}

// --- public API ---------------------------------------------------------------------------------

void startScheduler() {
  const RuntimeSettings& cfg = runtimeSettings();
  auto* s = new Sched();
  gSched = s;
  s->workerCount =
      static_cast<int>(std::clamp<std::uint32_t>(cfg.workerCount, 1, kMaxWorkerCount));
  s->workers = new Worker[static_cast<std::size_t>(s->workerCount)];
  for (int i = 0; i < s->workerCount; ++i) s->workers[i].index = i;
  // The thread serving a worker takes its lock without locked instructions; the other
  // threads pay a process-wide barrier instead (OwnerBiasedLock.h). With one worker the
  // others are rare (blocking calls returning, the timer when idle, failures sent from
  // outside) and the bias lasts. With several, tasks wake tasks of other workers all the
  // time once work is shared, so a worker's bias ends once other threads keep taking its
  // lock. Sanitizer builds keep plain spin locks: the barrier's ordering is invisible to
  // them.
  if (!RT_SANITIZED && platform::enableProcessBarrier()) {
    const auto bias = s->workerCount == 1 ? OwnerBiasedLock::Bias::Lasting
                                          : OwnerBiasedLock::Bias::UntilContended;
    for (int i = 0; i < s->workerCount; ++i) s->workers[i].lock.setBias(bias);
  }
  s->tickMs = cfg.tickMs;
  s->ticksPerSlice = cfg.ticksPerSlice;
  s->sliceZero = cfg.tickMs <= 0 || cfg.timeSliceMs <= 0;
  s->ticksForIdle = (cfg.tickMs > 0 && cfg.idleIntervalMs > 0)
                        ? std::max<std::int64_t>(1, cfg.idleIntervalMs / cfg.tickMs)
                        : 0;
  s->sharing = cfg.workSharing && s->workerCount > 1;  // (one worker has no one to share with)
  s->canSpin = s->workerCount > 1 && platform::availableProcessors() > 1;
  s->mainThread.isMain = true;
  tLivePending = 0;  // (a scheduler before this one, in tests, may have left some)
  s->mainThreadId = platform::currentThreadId();
  StackPool::configure(cfg.maxStackBytes);
  // Workers 2..N get their threads now; worker 1 is served by the main thread.
  for (int i = 1; i < s->workerCount; ++i) {
    bool isNew = false;
    OsThread* t = takeIdleThread(isNew);
    s->workers[i].owner = t;
    deliverWorker(t, &s->workers[i], isNew);
  }
}

MainOutcome runMainTask(TaskAction action) {
  Sched& s = *gSched;
  OsThread* self = &s.mainThread;
  tlSelf = self;
  taskdetail::initThreadContext(self);
  Task* t = taskdetail::createTask(std::move(action), true);
  if (!t) outOfMemory();
  t->id = s.nextTaskId.fetch_add(1, std::memory_order_relaxed);
  s.mainTask = t;
  Worker* w0 = &s.workers[0];
  w0->lock.lock(servesWorker(w0), /*counts=*/false);
  if (w0->owner == nullptr) {
    w0->owner = self;
    self->worker = w0;
  }
  w0->lock.unlock();
  noteLive(self, 1);
  enqueue(w0, t);
#if RT_SANITIZED
  serve(self);
#else
  // The main task runs on the main thread's own stack, just below this frame, where the
  // first pages are resident already; this thread's scheduler context runs meanwhile on a
  // small stack of its own. (Where the system cannot let the main stack grow that far, the
  // main task gets a stack from the pool like any other.)
  t->stack = StackPool::onMainThreadStack(static_cast<char*>(__builtin_frame_address(0)) -
                                          kMainTaskFrameMargin);
  if (t->stack.valid()) {
    char* schedulerStack = static_cast<char*>(std::malloc(kMainSchedulerStackBytes));
    if (schedulerStack == nullptr) outOfMemory();
    taskdetail::runOnStack(schedulerStack, kMainSchedulerStackBytes,
                           [](void* thread) { serve(static_cast<OsThread*>(thread)); }, self);
    std::free(schedulerStack);
  } else {
    serve(self);
  }
#endif
  clearSwitchCheck();
  if (s.mainFinished.load(std::memory_order_acquire)) return MainOutcome::Completed;
  return static_cast<MainOutcome>(s.outcome.load(std::memory_order_acquire));
}

void stopAllTasks() {
  Sched* s = gSched;
  if (!s) return;
  s->runState.store(static_cast<int>(RunState::ShuttingDown), std::memory_order_release);
  for (int i = 0; i < s->workerCount; ++i)
    s->workers[i].attention.store(kGiveWay, std::memory_order_relaxed);
  if (s->timerStarted.load(std::memory_order_acquire)) s->timer.stop();
}

void endRunWith(MainOutcome outcome) {
  Sched* s = gSched;
  if (!s) return;
  int expected = 0;
  s->outcome.store(static_cast<int>(outcome), std::memory_order_release);
  if (!s->runState.compare_exchange_strong(expected, static_cast<int>(RunState::Ended)))
    return;
  for (int i = 0; i < s->workerCount; ++i)
    s->workers[i].attention.store(kGiveWay, std::memory_order_relaxed);
  s->mainThread.wake.unpark();
}

void shutdownSchedulerForTests() {
  Sched* s = gSched;
  if (!s) return;
  s->terminating.store(true, std::memory_order_release);
  s->runState.store(static_cast<int>(RunState::ShuttingDown), std::memory_order_release);
  if (s->timerStarted.load(std::memory_order_acquire)) s->timer.stopAndJoin();
  std::vector<OsThread*> threads;
  {
    std::lock_guard<std::mutex> lock(s->idleMutex);
    threads = s->workerThreads;
  }
  for (OsThread* t : threads) t->wake.unpark();
  for (OsThread* t : threads)
    if (t->thread.joinable()) t->thread.join();
  for (OsThread* t : threads) delete t;
  // The next scheduler starts its threads from the main thread: give it back its
  // processors, or they would all inherit the one this scheduler kept it on.
  if (s->sharedProcessor.load(std::memory_order_relaxed) >= 0)
    platform::setThreadProcessors(s->mainThreadId, s->mainThreadPlacement);
  // Tasks still alive (stuck or never run) are dropped without running anything.
  delete[] s->workers;
  tlSelf = nullptr;
  clearSwitchCheck();
  gSched = nullptr;
  delete s;
  // Stacks stay pooled (warm) for the next scheduler; a new maximum size trims them.
}

TaskId forkTask(TaskAction action) {
  if (!gSched) barf("forkTask before the scheduler started");
  switchPoint();  // a fork asked for just before gives way here, before the next one
  Sched& s = *gSched;
  // With one worker every new task joins its queue, and enqueue() numbers it under the
  // worker's lock; with several, it is numbered here, before the new record's stores (a
  // locked increment then waits for fewer of them to drain).
  OsThread* self = selfNow();
  const TaskId sharedId = s.workerCount > 1 ? takeTaskId(self) : 0;
  Task* t = taskdetail::createTask(std::move(action), false);
  if (!t) outOfMemory();
  t->id = sharedId;
  Task* parent = self ? self->current : nullptr;
  Worker* w = (self && self->worker) ? self->worker : &s.workers[0];
  if (parent) t->masked = parent->masked;
  noteLive(self, 1);
  w->forks.store(w->forks.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  TaskId id = enqueueInline(w, t);
  // The forking task gives way at its next switch point.
  if (parent) askToGiveWay();
  ensureTimer();
  return id;
}

void detail::switchPointSlow() {
  OsThread* self = selfNow();
  Task* t = self ? self->current : nullptr;
  if (!t) return;
  // A fork's request to give way is the stack-limit check's bar raised above every frame
  // (askToGiveWay): it concerns this thread's running task alone, so it needs no shared
  // flag, and the shared one is exchanged only when something is in it.
  std::uint32_t asked = 0;
  if (tlSwitchCheck.stackLimit == kGiveWayLimit) {
    tlSwitchCheck.stackLimit = t->stack.limit;
    asked = kGiveWay;
  }
  if (Worker* w = self->worker; w && w->attention.load(std::memory_order_relaxed) != 0)
    asked |= w->attention.exchange(0, std::memory_order_relaxed);
  if (mustAbandon(t)) abandonCurrentTask(t);
  if (static_cast<const char*>(__builtin_frame_address(0)) < t->stack.limit) {
    t->wentDeep = true;
    throw StackOverflow();
  }
  if (asked == kShareWork && !t->hasPendingFailure.load(std::memory_order_acquire)) {
    // Only a request for work: deal, and go on with the rest of the slice.
    shareWork(self->worker);
    return;
  }
  checkPendingFailuresOf(t);
  if (self->worker) {
    leaveTaskInline(t, SwitchReason::Yield);
    checkPendingFailuresOf(t);
  }
}

void yieldTask() {
  OsThread* self = selfNow();
  Task* t = self ? self->current : nullptr;
  if (!t || !self->worker) return;
  leaveTask(t, SwitchReason::Yield);
  checkPendingFailuresOf(t);
}

Task* currentTask() {
  OsThread* self = selfNow();
  return self ? self->current : nullptr;
}

TaskId currentTaskId() {
  Task* t = currentTask();
  return t ? t->id : 0;
}

bool onMainTask() {
  Task* t = currentTask();
  return t && t->isMain;
}

Task* mainTask() { return gSched ? gSched->mainTask : nullptr; }

int currentWorkerIndex() {
  OsThread* self = selfNow();
  return (self && self->worker && self->current) ? self->worker->index : -1;
}

bool taskMasked() {
  Task* t = currentTask();
  return t && t->masked;
}

void setTaskMasked(bool masked) {
  Task* t = currentTask();
  if (!t) return;
  t->masked = masked;
  if (!masked) checkPendingFailures();
}

MaskGuard::MaskGuard() {
  Task* t = currentTask();
  changed_ = t && !t->masked;
  if (changed_) t->masked = true;
}

MaskGuard::~MaskGuard() {
  if (!changed_) return;
  Task* t = currentTask();
  if (!t) return;
  t->masked = false;
  // A failure that arrived meanwhile is raised at the next switch point.
  if (t->hasPendingFailure.load(std::memory_order_acquire) && detail::tlSwitchCheck.attention)
    detail::tlSwitchCheck.attention->store(kGiveWay, std::memory_order_relaxed);
}

void throwTo(Task* target, std::exception_ptr failure) {
  if (!target || !gSched) return;
  deliverFailure(target, std::move(failure));
}

void checkPendingFailures() {
  OsThread* self = selfNow();
  if (Task* t = self ? self->current : nullptr) checkPendingFailuresOf(t);
}

void detail::enterBlockingCall() {
  OsThread* self = selfNow();
  Task* t = self ? self->current : nullptr;
  if (!t || !self->worker) return;
  Sched& s = *gSched;
  Worker* w = self->worker;
  OsThread* handTo = nullptr;
  bool isNew = false;
  w->lock.lock(true);
  s.blockingInProgress.fetch_add(1, std::memory_order_relaxed);
  t->state = TaskState::Blocking;
  w->running.store(nullptr, std::memory_order_relaxed);
  if (w->head) {
    handTo = chooseServer(w->head, isNew);
    w->owner = handTo;
  } else {
    w->owner = nullptr;  // free: whoever makes it non-empty finds it a thread
  }
  w->lock.unlock();
  self->worker = nullptr;
  setSwitchCheck(nullptr, t);
  s.blockingCalls.fetch_add(1, std::memory_order_relaxed);
  if (handTo) deliverWorker(handTo, w, isNew);
}

void detail::leaveBlockingCall() {
  OsThread* self = selfNow();
  Task* t = self ? self->current : nullptr;
  if (!t || t->state != TaskState::Blocking) return;
  Sched& s = *gSched;
  Worker* w = t->worker;
  if (mustAbandon(t)) abandonCurrentTask(t);
  if (t->isMain && runEnded()) {
    t->state = TaskState::Running;  // shut-down runs on the main task, without a worker
    return;
  }
  w->lock.lock(servesWorker(w));
  if (w->owner == nullptr) {
    w->owner = self;
    t->state = TaskState::Running;
    w->running.store(t, std::memory_order_relaxed);
    s.blockingInProgress.fetch_sub(1, std::memory_order_relaxed);
    w->lock.unlock();
    self->worker = w;
    setSwitchCheck(w, t);
    return;
  }
  w->lock.unlock();
  // The worker is busy: queue for it (after switching out) and resume where it runs.
  taskdetail::switchOut(t, SwitchReason::Park);
}

void setForkedFailureReporter(ForkedFailureReporter reporter) {
  gReporter.store(reporter, std::memory_order_release);
}

SchedulerStats schedulerStats() {
  SchedulerStats st;
  Sched* s = gSched;
  if (!s) return st;
  st.workers = static_cast<std::uint32_t>(s->workerCount);
  for (int i = 0; i < s->workerCount; ++i) {
    Worker& w = s->workers[i];
    st.tasksForked += w.forks.load(std::memory_order_relaxed);
    st.contextSwitches += w.taskStarts.load(std::memory_order_relaxed);
    st.slotWaits += w.slotWaits.load(std::memory_order_relaxed);
    if (i < 64) {
      st.workerBusyNs[i] = w.busyNs.load(std::memory_order_relaxed);
      st.workerTasksRun[i] = w.taskStarts.load(std::memory_order_relaxed);
    }
  }
  st.peakLiveTasks = static_cast<std::uint64_t>(s->peakLiveTasks.load(std::memory_order_relaxed));
  st.blockingCalls = s->blockingCalls.load(std::memory_order_relaxed);
  return st;
}

}  // namespace rt
