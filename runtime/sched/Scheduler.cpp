#include "runtime/sched/Scheduler.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "runtime/base/ErrorLine.h"
#include "runtime/base/HeapAccounting.h"
#include "runtime/platform/Cpu.h"
#include "runtime/platform/ProcessBarrier.h"
#include "runtime/platform/SanitizerBuild.h"
#include "runtime/platform/Thread.h"
#include "runtime/sched/Counters.h"
#include "runtime/sched/SchedPolicy.h"
#include "runtime/sched/TimerTick.h"
#include "runtime/sched/SchedState.h"
#include "runtime/sched/Serve.h"
#include "runtime/sched/Shake.h"
#include "runtime/sched/SlotLock.h"
#include "runtime/sched/stacks/StackPool.h"
#include "runtime/sched/Task.h"
#include "runtime/sched/TaskContext.h"
#include "runtime/sched/ThreadPool.h"

namespace rt {

namespace {

#if !RT_SANITIZED
// The main task's stack starts this far below runMainTask's frame (room for the calls that
// switch to the scheduler's stack), and the main thread's scheduler context gets a stack
// of this size. (Sanitized builds run the main task on a pooled stack.)
constexpr std::ptrdiff_t kMainTaskFrameMargin = 4 * 1024;
constexpr std::size_t kMainSchedulerStackBytes = 256 * 1024;
// That stack: static, so that only the pages its frames touch are ever faulted in. From
// the heap it also cost the pages of its chunk's header and of the heap top's header
// beyond it (a page fault is 11-29 us on this machine's kind of virtual machine).
alignas(64) char gMainSchedulerStack[kMainSchedulerStackBytes];
#endif

// The block of task identifiers a thread reserves at once (takeTaskId).
constexpr std::uint64_t kIdBlock = 64;

// A new task's identifier with several workers (with one, enqueue() numbers tasks under
// the worker's lock), for a fork by a task whose identifier floor is `floor`. Identifiers
// follow creation order along every chain of forks and slot operations: a task's floor is
// the largest identifier it has seen (its own, its children's, what its slot operations
// passed it: SlotCore.h), and a fork takes an identifier above it. A thread reserves
// identifiers from the shared counter a block at a time and hands them out in order while
// they lie above the forking task's floor; a floor that has passed the block (the task
// learnt of a fork on another thread, or was dealt here from one) drops the rest of the
// block for a new one, which lies above every identifier handed out so far. So a thread's
// identifiers rise, none is handed out twice, and there are gaps, never repeats. `self`:
// the calling thread (null outside the runtime's threads: one from the counter).
// Before, a thread used its block only while no other thread had reserved since, which
// ordered even forks that no chain of the runtime's links connects; with forks on every
// worker that made nearly every fork a locked add on the shared counter, a line every
// worker wrote. Measured, pinned to 4 processors, 3 interleaved rounds: skynet 10k on 4
// workers 2.97 -> 2.10 ms.
TaskId takeTaskId(OsThread* self, TaskId floor) {
  Sched& s = *gSched;
  if (self == nullptr) return s.nextTaskId.fetch_add(1, std::memory_order_relaxed);
  if (self->idNext < self->idEnd && self->idNext > floor) return self->idNext++;
  // (A floor is an identifier handed out, so the counter lies above it; but a slot kept
  // from an earlier scheduler in the process (tests start several, each counting from 1)
  // can bring a larger one: the new block then starts above the floor.)
  TaskId counter = s.nextTaskId.load(std::memory_order_relaxed);
  TaskId first;
  do {
    first = std::max(counter, floor + 1);
  } while (!s.nextTaskId.compare_exchange_weak(counter, first + kIdBlock,
                                               std::memory_order_relaxed));
  self->idNext = first + 1;
  self->idEnd = first + kIdBlock;
  return first;
}

// What the stack pool reports and asks (StackPool.h): the bytes go to the counts of the
// worker the calling thread serves; the running task's stack is the calling thread's.
void stackBytesChanged(std::int64_t delta) { noteStackBytes(currentThread(), delta); }
Stack* runningTaskStack() {
  OsThread* self = currentThread();
  return self != nullptr && self->current != nullptr ? &self->current->stack : nullptr;
}

}  // namespace

void startScheduler(const SchedulerConfig& cfg) {
  auto* s = new Sched();
  gSched = s;
  s->workerCount =
      static_cast<int>(std::clamp<std::uint32_t>(cfg.workerCount, 1, kMaxWorkerCount));
  s->workers = new Worker[static_cast<std::size_t>(s->workerCount)];
  for (int i = 0; i < s->workerCount; ++i) {
    s->workers[i].index = i;
    s->workers[i].lock.init(&s->workers[i], i);
  }
  s->tickMs = cfg.tickMs;
  s->ticksPerSlice = cfg.ticksPerSlice;
  s->sliceZero = cfg.tickMs <= 0 || cfg.timeSliceMs <= 0;
  s->ticksForIdle = (cfg.tickMs > 0 && cfg.idleIntervalMs > 0)
                        ? std::max<std::int64_t>(1, cfg.idleIntervalMs / cfg.tickMs)
                        : 0;
  s->sharing = cfg.workSharing && s->workerCount > 1;  // (one worker has no one to share with)
  s->canSpin = s->workerCount > 1 && platform::availableProcessors() > 1;
  s->pinWorkers = cfg.pinWorkers;
  s->workerThreadMain = workerThreadMain;
  setTaskStackCharge(static_cast<std::size_t>(cfg.initialStackBytes));
  s->mainThread.isMain = true;
  shake::begin();
  startTaskClock();
  s->mainThreadId = platform::currentThreadId();
  StackPool::setHooks({stackBytesChanged, runningTaskStack, askToGiveWay});
  StackPool::configure(cfg.initialStackBytes, cfg.maxStackBytes);
  // Workers 2..N get their threads now; worker 1 is served by the main thread. The
  // owners are set while the locks are still plain (nothing else uses them yet).
  std::vector<OsThread*> servers(static_cast<std::size_t>(s->workerCount), nullptr);
  for (int i = 1; i < s->workerCount; ++i) {
    bool isNew = false;
    servers[i] = takeIdleThread(isNew);
    RT_ASSERT(isNew, "a new scheduler has no idle thread yet");
    Worker& w = s->workers[i];
    w.lock.lockRarely(currentThread());
    w.owner = servers[i];
    w.lock.unlock();
  }
  // The thread serving a worker takes its lock without locked instructions; the other
  // threads pay a process-wide barrier instead (OwnerBiasedLock.h). With one worker the
  // others are rare (blocking calls returning, the timer when idle, failures sent from
  // outside) and the bias lasts. With several, tasks wake tasks of other workers all the
  // time once work is shared, so a worker's bias ends once other threads keep taking its
  // lock. Sanitizer builds keep plain spin locks: the barrier's ordering is invisible to
  // them.
  // Slots made from now on are biased the same way with one worker (SlotLock.h): the
  // thread serving it makes nearly every slot operation. Measured against the plain spin
  // lock, pinned to one processor, 6 interleaved rounds of 3 repetitions, medians: ring
  // 39.4 -> 33.6 ns a hop and 44.5 -> 38.5 ns (two sittings), ping-pong 78.3 -> 80.5 and
  // 107 -> 101 ns a round trip (within the spread of the rows).
  setSlotLockBiased(false);
  if (!RT_SANITIZED && platform::enableProcessBarrier()) {
    const auto bias = s->workerCount == 1 ? WorkerLock::Bias::Lasting
                                          : WorkerLock::Bias::UntilContended;
    for (int i = 0; i < s->workerCount; ++i) s->workers[i].lock.setBias(bias);
    setSlotLockBiased(s->workerCount == 1);
  }
  // Started in a chain (ThreadPool.h): the main thread starts one, each the next, so the
  // other starts (clone, stack guards, a malloc arena each) run beside the main thread's
  // start-up. A budget-4 run at -N4 (qsortt_processcost, pinned to 4 processors, 8
  // interleaved rounds of 200 runs, medians): 1.165x -> 1.14x the dynamic C program.
  std::vector<Worker*> served;
  for (int i = 1; i < s->workerCount; ++i) served.push_back(&s->workers[i]);
  startWorkerThreads(servers.data() + 1, served.data(), s->workerCount - 1);
}

MainOutcome runMainTask(TaskAction action) {
  Sched& s = *gSched;
  OsThread* self = &s.mainThread;
  setCurrentThread(self);
  if (!initThreadContext(self)) outOfMemory();
  Task* t = createTask(std::move(action), true);
  if (!t) outOfMemory();
  t->id = s.nextTaskId.fetch_add(1, std::memory_order_relaxed);
  t->idFloor = t->id;
  s.mainTaskLock.lock();
  s.mainTask = t;
  s.mainTaskLock.unlock();
  Worker* w0 = &s.workers[0];
  w0->lock.lockRarely(self);
  if (w0->owner == nullptr) {
    w0->owner = self;
    self->worker = w0;
  }
  w0->lock.unlock();
  noteLive(self, kOneTask);
  enqueue(w0, t, TaskState::New);
#if RT_SANITIZED
  serve(self);
#else
  // The main task runs on the main thread's own stack, just below this frame, where the
  // first pages are resident already; this thread's scheduler context runs meanwhile on a
  // small stack of its own. (Where the system cannot let the main stack grow that far, the
  // main task gets a stack from the pool like any other.) Its maximum stack size is
  // counted from there, as every task's is from its stack's top; with segmented stacks its
  // guard lies there, and what it needs past it comes from the pool (StackPool.h).
  t->stack = StackPool::onMainThreadStack(static_cast<char*>(__builtin_frame_address(0)) -
                                          kMainTaskFrameMargin);
  if (t->stack.valid()) {
    runOnStack(gMainSchedulerStack, kMainSchedulerStackBytes,
               [](void* thread) { serve(static_cast<OsThread*>(thread)); }, self);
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
  std::vector<OsThread*> threads = allWorkerThreads();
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
  setSlotLockBiased(false);
  setCurrentThread(nullptr);
  clearSwitchCheck();
  gSched = nullptr;
  delete s;
  // Stacks stay pooled (warm) for the next scheduler; a new maximum size trims them.
}

TaskId forkTask(TaskAction action) {
  if (!gSched) internalError("forkTask before the scheduler started");
  switchPoint();  // a fork asked for just before gives way here, before the next one
  Sched& s = *gSched;
  // With one worker every new task joins its queue, and enqueue() numbers it under the
  // worker's lock; with several, it is numbered here, before the new record's stores (a
  // locked increment then waits for fewer of them to drain).
  OsThread* self = currentThread();
  Task* parent = self ? self->current : nullptr;
  const TaskId sharedId =
      s.workerCount > 1 ? takeTaskId(self, parent ? parent->idFloor : 0) : 0;
  Task* t = createTask(std::move(action), false);
  if (!t) outOfMemory();
  t->id = sharedId;
  t->idFloor = sharedId;
  Worker* w = (self && self->worker) ? self->worker : &s.workers[0];
  if (parent) {
    t->masked = parent->masked;
    t->parent = parent->id;
  }
  noteLive(self, kOneTask);
  if (self != nullptr && self->worker == w) {
    bumpCounter(w->forks);
  } else {
    w->forks.fetch_add(1, std::memory_order_relaxed);  // not its serving thread
  }
  TaskId id = enqueueInline(w, t, TaskState::New);
  if (parent && id > parent->idFloor) parent->idFloor = id;  // (its next fork: a larger one)
  RT_TRACE(trace::Kind::Fork, traceTrack(self), id, parent ? parent->id : 0);
  // The forking task gives way at its next switch point (a shaken one may go on).
  if (parent && !(shake::active() && shake::draw(2))) askToGiveWay();
  ensureTimer();
  return id;
}

bool writeTraceAtExit(int fd, int workers) {
  trace::stop();
  std::vector<trace::OpenSlice> open;
  const std::int64_t at = trace::now();
#if QSORTT_TRACE
  // A worker closing its own slice meanwhile takes the same word first, so no slice is
  // closed twice.
  if (Sched* s = gSched) {
    for (int k = 0; k < s->workerCount; ++k) {
      Worker& w = s->workers[k];
      const std::uint64_t task = w.traceTask.exchange(0, std::memory_order_acquire);
      if (task != 0)
        open.push_back({trace::workerTrack(k), task,
                        w.traceSince.load(std::memory_order_relaxed)});
    }
  }
#endif
  return trace::writeTrace(fd, workers, open, at);
}

Task* currentTask() {
  OsThread* self = currentThread();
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

Task* retainMainTask() {
  Sched* s = gSched;
  if (!s) return nullptr;
  s->mainTaskLock.lock();
  Task* t = s->mainTask;
  if (t) retainTask(t);
  s->mainTaskLock.unlock();
  return t;
}

}  // namespace rt
