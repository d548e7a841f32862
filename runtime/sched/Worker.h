// Worker: an execution lane that runs one task at a time, served by one thread at a time.
//
// Owns: per worker, its ready queue, its registry of waiting tasks, its tasks in blocking
// calls, the thread serving it (owner), its running task, its switch-request flag, its
// statistics (and the stretch it has been busy), its answer to a task dump and, in trace
// builds, its open run slice.
//
// Invariants:
//  - a worker is served by at most one thread, its owner, and is handed from thread to
//    thread explicitly (ThreadPool.h); a free worker (owner null) has no running task, and
//    a thread that makes it non-empty must find it a thread;
//  - the main task runs only on the main thread, and the main thread runs no other task;
//  - a task is in at most one ready queue, and only in the queue of `task->worker`.
// Locking: `lock` guards the queue, the registry, owner and ownerSleeping (and, per Task.h,
// the state of every task in the queue or the registry). `running` and `asleep` are
// written under it and read without it as hints; `idle` is written by the owner alone.
// The inbox is pushed to without the lock (compare-and-swap) and emptied under it;
// `sleeper` and `unowned` are set under the lock, and read by pushers after their push.
// The counters are written by the serving thread alone and read by anyone.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/base/IntrusiveList.h"
#include "runtime/platform/Clock.h"
#include "runtime/platform/ThreadSafety.h"
#include "runtime/sched/OsThread.h"
#include "runtime/sched/ReadyQueue.h"
#include "runtime/sched/Task.h"
#include "runtime/sched/Trace.h"
#include "runtime/sched/WaitRegistry.h"
#include "runtime/sched/WorkerLock.h"

namespace rt {

// Bits of Worker::attention. kGiveWay: the running task gives way at its next switch point
// (slice ended, failure sent, end of the run). kShareWork alone: an idle worker asks for
// work, and the running task deals its worker's waiting tasks out and goes on.
inline constexpr std::uint32_t kGiveWay = 1;
inline constexpr std::uint32_t kShareWork = 2;
// kDumpAsked: a task dump waits for this worker's answer (TaskDump.h); the running task
// answers and goes on.
inline constexpr std::uint32_t kDumpAsked = 4;

// A worker's answer to a task dump request (TaskDump.h): its line and its tasks' lines.
struct WorkerDumpAnswer {
  std::uint64_t seq = 0;  // the request answered (0: none)
  std::string workerLine;
  std::vector<std::pair<std::uint64_t, std::string>> taskLines;  // (task id, line)
};

struct alignas(64) Worker {
  int index = 0;
  WorkerLock lock;
  ReadyQueue queue GUARDED_BY(lock);
  // With several workers, the tasks that threads not serving this worker make ready here (a
  // task woken from a slot, or whose wait a failure ended; tasks dealt to it): pushed with
  // one compare-and-swap, without the lock, the newest first, linked through their
  // readyLinks.next, and moved to the back of the queue, in the order pushed, by the next
  // holder of the lock that looks at the queue (SchedPolicy.h: drainInbox). Beside the
  // queue, whose lines the owner touches at every start anyway: on a line of its own it
  // cost the one-worker ping-pong, which never pushes, 1.7 ns a round trip (68.1 -> 69.8).
  std::atomic<Task*> inbox{nullptr};
  OsThread* owner GUARDED_BY(lock) = nullptr;
  bool ownerSleeping GUARDED_BY(lock) = false;
  std::atomic<bool> idle{false};        // the owner found nothing to run (spinning or asleep)
  std::atomic<bool> asleep{false};      // written under lock: the owner sleeps
  std::atomic<Task*> running{nullptr};  // written under lock; read by the timer
  // The id of the task last made running, written with `running`: a task dump lists the
  // running task of a worker that does not answer by it, without reading its record.
  std::atomic<TaskId> runningId{0};
  WaitRegistry registry GUARDED_BY(lock);
  // The owner while it sleeps: set under the lock before its last look at the inbox, taken
  // by a pusher with a compare-and-swap (which then unparks it), and cleared under the lock
  // by the owner when it does not park after all or wakes, and by a thread that wakes it
  // under the lock; null otherwise.
  std::atomic<OsThread*> sleeper{nullptr};
  // No thread serves the worker (owner null): written under the lock; a pusher that reads
  // it set finds the worker a thread under the lock.
  std::atomic<bool> unowned{false};
  // Tasks inside a blocking call that left this worker (their ready links are free then).
  IntrusiveList<Task, &Task::readyLinks> blocking GUARDED_BY(lock);
  WorkerDumpAnswer dumpAnswer GUARDED_BY(lock);
  std::atomic<std::uint64_t> dumpAnswered{0};  // written under lock: dumpAnswer.seq
  // Non-zero: the running task stops at its next switch point (kGiveWay, kShareWork).
  std::atomic<std::uint32_t> attention{0};
  std::atomic<std::uint32_t> ticks{0};  // timer ticks since the running task started
  // Statistics (Counters.h): written by the serving thread only (relaxed load + store),
  // read by the timer and the report; those marked "any" are added to atomically by the
  // threads named.
  std::atomic<std::uint64_t> taskStarts{0};
  std::atomic<std::uint64_t> forks{0};  // any: a fork from outside the runtime's threads
  std::atomic<std::uint64_t> slotWaits{0};
  std::atomic<std::uint64_t> gaveWay{0};
  std::atomic<std::uint64_t> dealt{0};
  std::atomic<std::uint64_t> received{0};     // any: the dealing worker's thread
  std::atomic<std::uint64_t> slicesEnded{0};  // the timer's thread alone
  std::atomic<std::uint64_t> blockingNs{0};   // any: the task back from a blocking call
  // Busy time: busySince is the clock when its running stretch began (0: idle), written
  // with busyNs under the lock or by the owner at the edges of idleness (beginBusy,
  // endBusy); the report adds a stretch still running.
  std::atomic<std::int64_t> busySince{0};
  std::atomic<std::uint64_t> busyNs{0};
  // Live tasks and stacks, and stack bytes, counted here and not yet passed on to the
  // shared counts (Counters.h): written by the serving thread alone.
  std::atomic<std::int64_t> pendingLive{0};
  std::atomic<std::int64_t> pendingStackBytes{0};
  // What this worker last saw of those shared words (HeldCount.h): written by the serving
  // thread alone.
  std::atomic<std::int64_t> liveSeen{0};
  std::atomic<std::int64_t> stackBytesSeen{0};
  // The peaks of those counts as this worker's rises saw them (Counters.h): written by the
  // serving thread alone.
  std::atomic<std::int64_t> peakTasks{0};
  std::atomic<std::int64_t> peakStacks{0};
  std::atomic<std::int64_t> peakStackBytes{0};
#if QSORTT_TRACE
  // The trace's open slice (Trace.h): its task (0: none), written with busySince, read by
  // the timer; and when it began.
  std::atomic<std::uint64_t> traceTask{0};
  std::atomic<std::int64_t> traceSince{0};
#endif

  // The number of queued tasks, read without the lock: a hint for threads looking for work
  // (it may change at once).
  std::uint32_t queuedHint() const NO_THREAD_SAFETY_ANALYSIS { return queue.size(); }
  // The longest the queue has been, read without the lock (statistics).
  std::uint32_t longestQueueHint() const NO_THREAD_SAFETY_ANALYSIS {
    return queue.longest();
  }
};

// Adds one to a counter that only the serving thread writes (no locked instruction).
inline void bumpCounter(std::atomic<std::uint64_t>& counter) {
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// The trace (trace builds with -l): the slice of the task running on `w` ends (the worker
// goes idle, is handed on, or released for a blocking call) or `t` begins one, closing the
// slice before it at the same instant, so that slices on one worker never overlap.
inline void traceSliceEnd([[maybe_unused]] Worker* w, [[maybe_unused]] std::int64_t at = 0) {
#if QSORTT_TRACE
  if (!RT_TRACE_ON()) return;
  // Taken with an exchange: the writing of the trace at exit closes the slices still open.
  if (w->traceTask.load(std::memory_order_relaxed) == 0) return;
  const std::uint64_t task = w->traceTask.exchange(0, std::memory_order_acquire);
  if (task == 0) return;
  if (at == 0) at = trace::now();
  trace::emit(trace::Kind::Slice, trace::workerTrack(w->index), task,
              static_cast<std::uint64_t>(w->traceSince.load(std::memory_order_relaxed)),
              static_cast<std::uint64_t>(at));
#endif
}

inline void traceSliceBegin([[maybe_unused]] Worker* w, [[maybe_unused]] Task* t) {
#if QSORTT_TRACE
  if (!RT_TRACE_ON()) return;
  const std::int64_t at = trace::now();
  traceSliceEnd(w, at);
  w->traceSince.store(at, std::memory_order_relaxed);
  w->traceTask.store(t->id, std::memory_order_release);  // (after its start, for the writer)
  if (t->traceWoken) {
    trace::emit(trace::Kind::Arrive, trace::workerTrack(w->index), t->id, 0,
                trace::wakeFlow(t->id, t->waitSeq));
    t->traceWoken = false;
  }
#endif
}

// The track the calling thread's events go to: its worker's, else its own.
inline std::uint32_t traceTrack(const OsThread* self) {
  if (self == nullptr) return trace::kTimerTrack;  // the signal thread, or a plain thread
  if (self->worker != nullptr) return trace::workerTrack(self->worker->index);
  return self->isMain ? trace::kMainThreadTrack
                      : trace::kThreadTracks + static_cast<std::uint32_t>(self->number);
}

// A task starts running on `w`, which ran none: its busy stretch begins (the clock is read
// only at the edges of idleness, never at a switch from task to task). Called under w's
// lock or by its owner.
inline void beginBusy(Worker* w) {
  if (w->busySince.load(std::memory_order_relaxed) == 0)
    w->busySince.store(platform::monotonicNs(), std::memory_order_relaxed);
}

// `w` runs no task any more (idle, handed on, released for a blocking call).
inline void endBusy(Worker* w) {
  traceSliceEnd(w);
  const std::int64_t since = w->busySince.load(std::memory_order_relaxed);
  if (since == 0) return;
  w->busyNs.store(w->busyNs.load(std::memory_order_relaxed) +
                      static_cast<std::uint64_t>(platform::monotonicNs() - since),
                  std::memory_order_relaxed);
  w->busySince.store(0, std::memory_order_relaxed);
}

}  // namespace rt
