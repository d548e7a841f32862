// Worker: an execution lane that runs one task at a time, served by one thread at a time.
//
// Owns: per worker, its ready queue, its registry of waiting tasks, the thread serving it
// (owner), its running task, its switch-request flag and its statistics.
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
// The counters are written by the serving thread alone and read by anyone.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/platform/ThreadSafety.h"
#include "runtime/sched/OsThread.h"
#include "runtime/sched/ReadyQueue.h"
#include "runtime/sched/Task.h"
#include "runtime/sched/WaitRegistry.h"
#include "runtime/sched/WorkerLock.h"

namespace rt {

// Bits of Worker::attention. kGiveWay: the running task gives way at its next switch point
// (slice ended, failure sent, end of the run). kShareWork alone: an idle worker asks for
// work, and the running task deals its worker's waiting tasks out and goes on.
inline constexpr std::uint32_t kGiveWay = 1;
inline constexpr std::uint32_t kShareWork = 2;

struct alignas(64) Worker {
  int index = 0;
  WorkerLock lock;
  ReadyQueue queue GUARDED_BY(lock);
  OsThread* owner GUARDED_BY(lock) = nullptr;
  bool ownerSleeping GUARDED_BY(lock) = false;
  std::atomic<bool> idle{false};        // the owner found nothing to run (spinning or asleep)
  std::atomic<bool> asleep{false};      // written under lock: the owner sleeps
  std::atomic<Task*> running{nullptr};  // written under lock; read by the timer
  WaitRegistry registry GUARDED_BY(lock);
  // Non-zero: the running task stops at its next switch point (kGiveWay, kShareWork).
  std::atomic<std::uint32_t> attention{0};
  std::atomic<std::uint32_t> ticks{0};  // timer ticks since the running task started
  // Statistics: written by the serving thread only (relaxed load + store), read by the
  // timer and the report.
  std::atomic<std::uint64_t> taskStarts{0};
  std::atomic<std::uint64_t> forks{0};
  std::atomic<std::uint64_t> slotWaits{0};
  std::atomic<std::uint64_t> busyNs{0};

  // The number of queued tasks, read without the lock: a hint for threads looking for work
  // (it may change at once).
  std::uint32_t queuedHint() const NO_THREAD_SAFETY_ANALYSIS { return queue.size(); }
};

// Adds one to a counter that only the serving thread writes (no locked instruction).
inline void bumpCounter(std::atomic<std::uint64_t>& counter) {
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

}  // namespace rt
