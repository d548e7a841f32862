// SchedState: the record of the running scheduler, shared by its units.
//
// Owns: the workers, the main thread's record, the run state, the main task, and the
// settings the scheduler derived at start. Each other field belongs to the unit named
// beside it, which alone writes it. There is one record per scheduler: start-up makes it,
// and nothing frees it before the process ends (tests shut it down and make a new one).
//
// Fields are grouped by how they are used, each group on cache lines of its own: the
// read-mostly settings and run state that every switch looks at must not share a line
// with the counters that every fork or idle transition writes.
//
// Run state: Running, then Ended (an interrupt or heap exhaustion ended the run: every
// task is abandoned and runMainTask returns the outcome) or ShuttingDown (the main task
// is shutting the process down: every other task is abandoned). It never goes back.
//
// Invariants: workerCount workers, 1 to kMaxWorkerCount; blockingInProgress is at least the
// number of tasks in state Blocking (BlockingCall.h says when it may count one more); mainTask is cleared before the main task drops its own
// reference to its record, so a reference taken under mainTaskLock is always to a live one.
// Locking: see each field; the idle-thread lock guards the idle list and the list of
// every worker thread started.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "runtime/base/IntrusiveList.h"
#include "runtime/base/Settings.h"
#include "runtime/platform/LockOrder.h"
#include "runtime/platform/Mutex.h"
#include "runtime/platform/Thread.h"
#include "runtime/sched/OsThread.h"
#include "runtime/sched/Timer.h"
#include "runtime/sched/Worker.h"

namespace rt {

enum class RunState : int { Running = 0, Ended = 1, ShuttingDown = 2 };

// Bits of Sched::serveRequests.
inline constexpr std::uint32_t kIdleCheckRequest = 1;
inline constexpr std::uint32_t kDumpRequest = 2;

// The idle-thread lock: a mutex ranked in the lock order.
class CAPABILITY("mutex") IdleThreadsLock {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }

 private:
  platform::Mutex m_{LockRank::IdleThreads};
};

struct Sched {
  // Read-mostly: set at start, or changed once per run.
  Worker* workers = nullptr;
  int workerCount = 0;
  std::atomic<int> runState{static_cast<int>(RunState::Running)};
  // Asks serving threads to come back to their scheduling loop (Serve.h): kIdleCheckRequest
  // (IdleCheck; one thread takes it), kDumpRequest (TaskDump; every worker answers).
  std::atomic<std::uint32_t> serveRequests{0};
  std::atomic<bool> mainFinished{false};
  std::atomic<bool> terminating{false};  // tests: threads leave their loops
  std::atomic<bool> timerStarted{false};  // IdleCheck
  bool sliceZero = false;    // give way at every switch point while another task is ready
  bool sharing = true;       // work sharing (several workers, not -qm)
  bool canSpin = false;      // several workers and processors: idle threads spin first
  bool pinWorkers = false;   // each worker thread on the processor of its worker's index
  std::int64_t tickMs = 20;
  std::int64_t ticksPerSlice = 1;
  std::int64_t ticksForIdle = 15;  // 0: no idle check
  int mainThreadId = 0;  // the system's identifier of the main thread
  std::atomic<int> outcome{0};  // a MainOutcome (Scheduler.h), set by endRunWith
  std::atomic<std::uint64_t> dumpSeq{0};  // TaskDump: the number of the latest request

  // The main task, for threads outside it (the console interrupt): set while the task
  // lives, read only with a reference taken under the lock (retainMainTask, Scheduler.h).
  SpinLock mainTaskLock{LockRank::MainTask};
  Task* mainTask GUARDED_BY(mainTaskLock) = nullptr;

  // Written by every fork with several workers (Scheduler.cpp: takeTaskId).
  alignas(64) std::atomic<std::uint64_t> nextTaskId{1};

  // Written by idle transitions (SchedPolicy) and blocking calls (BlockingCall).
  alignas(64) std::atomic<int> idleWorkers{0};  // workers whose owner found nothing to run
  // Bit i of word i / 64: worker i is idle (as Worker::idle), so that a worker about to
  // deal finds the idle ones without reading every worker's record.
  std::atomic<std::uint64_t> idleMask[(kMaxWorkerCount + 63) / 64] = {};
  std::atomic<int> blockingInProgress{0};
  std::atomic<std::uint64_t> blockingCalls{0};

  // Counters (Counters.h), and the timer's bookkeeping (IdleCheck).
  // Live tasks and stacks (a live word, Counters.h), and the bytes of stack memory held by tasks, less
  // what the workers hold pending (Counters.h); the peaks of the changes made outside the
  // workers (each worker keeps its own) on another line (and, beside them, what the timer
  // writes once a tick).
  alignas(64) std::atomic<std::int64_t> liveTasks{0};
  std::atomic<std::int64_t> stackBytes{0};
  alignas(64) std::atomic<std::int64_t> peakLiveTasks{0};
  std::atomic<std::int64_t> peakStacks{0};
  std::atomic<std::int64_t> peakStackBytes{0};
  std::atomic<std::uint64_t> stuckTasks{0};  // IdleCheck
  std::atomic<std::uint64_t> lastStarts{0};
  std::int64_t idleTicks = 0;  // the timer's thread only

  alignas(64) OsThread mainThread;
  IdleThreadsLock idleLock;
  // ThreadPool: the idle worker threads, the most recently idle first.
  IntrusiveList<OsThread, &OsThread::idleLinks> idleThreads GUARDED_BY(idleLock);
  std::vector<OsThread*> workerThreads GUARDED_BY(idleLock);  // every thread ever started
  Timer timer;
  std::once_flag timerOnce;  // IdleCheck
  std::atomic<int> sharedProcessor{-1};  // with one worker, see ThreadPool.cpp
  void (*workerThreadMain)(void*) = nullptr;  // what a new worker thread runs (Serve.h)
  platform::ProcessorSet mainThreadPlacement;  // the main thread's before that (tests)
};

// The running scheduler's record (null before the first start).
extern Sched* gSched;

// Whether the run goes on (Sched::runState holds a RunState: neither ended nor shutting
// down), read with `order`.
inline bool stillRunning(const Sched& s, std::memory_order order = std::memory_order_acquire) {
  return s.runState.load(order) == static_cast<int>(RunState::Running);
}

inline RunState runState() {
  return static_cast<RunState>(gSched->runState.load(std::memory_order_acquire));
}

// Whether the run has ended or is shutting down.
inline bool runEnded() {
  return gSched && runState() != RunState::Running;
}

// Whether `t` must stop for good: every task once the run has ended (interrupt, heap
// exhausted); every task but the main one during shut-down, which the main task runs.
inline bool mustAbandon(const Task* t) {
  if (!gSched) return false;
  const int state = gSched->runState.load(std::memory_order_acquire);
  if (state == static_cast<int>(RunState::Ended)) return true;
  return state == static_cast<int>(RunState::ShuttingDown) && !t->isMain;
}

}  // namespace rt
