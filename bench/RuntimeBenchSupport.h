// Shared pieces of the runtime benchmarks: running a body inside our scheduler, a pool
// of Boost.Fiber threads with work stealing, the worker count N, and the resident memory.
//
// Our side: the benchmark loop itself runs inside the main task, so starting and stopping
// the scheduler stays out of the measurement. Work that should not pay for the bound main
// task (whose thread runs nothing else, so every switch to or from it is a hand-over
// between OS threads) runs in one forked root task per iteration; the main task only
// waits for it.
//
// Peer side: every peer fiber gets the stacks that suit it best (peerStacks below).
// One-worker peers run on the benchmark thread with Boost.Fiber's default
// round-robin scheduler. N-worker peers run on FiberPool: N threads using work stealing,
// created once per process because work stealing sizes its static registry once. Its
// threads spin only while a job runs; between jobs they sleep in the OS, so they take no
// processor from the benchmarks that follow.
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <boost/fiber/all.hpp>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/sched/Scheduler.h"
#include "runtime/base/Settings.h"
#include "runtime/sched/Slot.h"
#include "runtime/platform/Cpu.h"
#include "runtime/process/MemoryPolicy.h"

namespace bench {

// The N of the multi-worker rows: QSORTT_BENCH_WORKERS when set (1-64; bench/compare sets
// it to run more workers than processors), else the processors this process may use, at
// most 8.
inline int manyWorkers() {
  static const int n = [] {
    if (const char* v = std::getenv("QSORTT_BENCH_WORKERS")) {
      char* end = nullptr;
      const long set = std::strtol(v, &end, 10);
      if (end != v && *end == '\0' && set >= 1 && set <= 64) return static_cast<int>(set);
      std::fprintf(stderr, "QSORTT_BENCH_WORKERS=%s: not a worker count (1-64); ignored\n", v);
    }
    return static_cast<int>(std::clamp(rt::platform::availableProcessors(), 1u, 8u));
  }();
  return n;
}

// Runs `body` as the main task of a fresh scheduler with `workers` workers and default
// settings otherwise; a failure that escapes `body` is rethrown here.
inline void inRuntime(int workers, const std::function<void()>& body) {
  rt::RuntimeSettings& s = rt::runtimeSettings();
  s = rt::RuntimeSettings{};
  s.workerCount = static_cast<std::uint32_t>(workers);
  if (s.tickMs > 0) s.ticksPerSlice = s.timeSliceMs / s.tickMs;
  rt::applyMemoryPolicy(s.workerCount);  // as start-up does
  rt::SchedulerConfig config;
  config.workerCount = s.workerCount;
  config.ticksPerSlice = s.ticksPerSlice;
  rt::startScheduler(config);
  std::exception_ptr failure;
  rt::runMainTask([&] {
    try {
      body();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  rt::shutdownSchedulerForTests();
  if (failure) std::rethrow_exception(failure);
}

// From the main task: runs `work` in a forked task and waits until it has finished.
inline void onRootTask(const std::function<void()>& work) {
  rt::Slot<int> done = rt::newEmptySlot<int>();
  rt::forkTask([&work, done] {
    work();
    rt::putSlot(done, 0);
  });
  rt::takeSlot(done);
}

// A size field of /proc/self/status ("VmRSS:", "VmPTE:"), in bytes; -1 if missing.
inline std::int64_t statusBytes(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  std::int64_t kb = -1;
  const std::size_t len = std::strlen(field);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, field, len) == 0) {
      kb = std::strtoll(line + len, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kb < 0 ? -1 : kb * 1024;
}

// Memory held by the process: resident pages, and the page tables that map them (which
// the resident size does not include).
struct MemorySample {
  std::int64_t resident = statusBytes("VmRSS:");
  std::int64_t pageTables = statusBytes("VmPTE:");
};

// Gives freed heap memory back to the system, so that a before/after difference of the
// resident memory counts only what the measured objects hold.
inline void trimHeap() {
  ::malloc_trim(0);
}

// The peer at its best: 16 KB stacks (its default is 128 KB: a 503-fiber ring then spends
// most of a hop in cache and TLB misses). On one thread, from a pool that keeps freed
// stacks for the next fibers (pooled_fixedsize_stack): with malloc's, a 10,000-leaf skynet
// took 0.9-1.3 s against 19-43 ms pooled, every freed stack going back to the system and
// faulting in again. The pool is not thread-safe, so on N threads each stack comes from
// malloc (fixedsize_stack). The `blocked` row counts the memory with the same stacks.
inline constexpr std::size_t kPeerStackBytes = 16 * 1024;
inline boost::fibers::pooled_fixedsize_stack onePeerStacks() {
  return boost::fibers::pooled_fixedsize_stack(kPeerStackBytes);
}
// The pool every one-thread timing row draws from, kept for the whole process as our
// runtime keeps its stack pool from one row to the next (a fresh pool per repetition made
// the 10,000-leaf skynet 351 ms against 4-40 ms warm: fresh pages). The blocked row, which
// counts memory, takes a pool of its own.
inline boost::fibers::pooled_fixedsize_stack& sharedPeerStacks() {
  static boost::fibers::pooled_fixedsize_stack stacks = onePeerStacks();
  return stacks;
}
inline boost::fibers::fixedsize_stack manyPeerStacks() {
  return boost::fibers::fixedsize_stack(kPeerStackBytes);
}

// What a peer row on `workers` threads runs on, for its label.
inline std::string peerSetup(int workers) {
  return workers <= 1 ? "pooled 16 KB stacks" : "16 KB stacks, work_stealing";
}

// Calls `body` with the stacks for a row on `workers` threads: on one, the shared pool.
template <class Body>
void withPeerStacks(int workers, Body&& body) {
  if (workers <= 1) {
    body(sharedPeerStacks());
  } else {
    boost::fibers::fixedsize_stack stacks = manyPeerStacks();
    body(stacks);
  }
}

// N threads with Boost.Fiber's work-stealing scheduler. run(job) runs `job` on the main
// fiber of pool thread 0; the fibers it launches are stolen by the others.
class FiberPool {
 public:
  // The process's pool; its size is fixed by the first call.
  static FiberPool& get(int threads) {
    static FiberPool* pool = new FiberPool(threads);  // never destroyed: threads park for good
    return *pool;
  }

  int size() const { return threads_; }

  void run(const std::function<void()>& job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = &job;
      jobDone_ = false;
      returned_ = 0;
      ++generation_;
    }
    wake_.notify_all();
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return returned_ == threads_; });
    job_ = nullptr;
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  explicit FiberPool(int threads) : threads_(threads) {
    for (int i = 0; i < threads_; ++i) std::thread([this, i] { serve(i); }).detach();
  }

  void serve(int index) {
    // Not suspending: an idle work-stealing thread must stay awake to steal.
    boost::fibers::use_scheduling_algorithm<boost::fibers::algo::work_stealing>(
        static_cast<std::uint32_t>(threads_), false);
    std::uint64_t seen = 0;
    for (;;) {
      const std::function<void()>* job = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);  // an OS wait: nothing runs here between jobs
        wake_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        job = job_;
      }
      if (index == 0) {
        try {
          (*job)();
        } catch (...) {
          failure_ = std::current_exception();
        }
        std::unique_lock<boost::fibers::mutex> lock(fiberMutex_);
        jobDone_ = true;
        lock.unlock();
        fiberDone_.notify_all();
      } else {
        // A fiber wait: this thread's scheduler keeps running and steals meanwhile.
        std::unique_lock<boost::fibers::mutex> lock(fiberMutex_);
        fiberDone_.wait(lock, [this] { return jobDone_; });
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (++returned_ == threads_) idle_.notify_all();
    }
  }

  const int threads_;
  std::mutex mutex_;
  std::condition_variable wake_;                // a new job (generation_ changed)
  std::condition_variable idle_;                // every thread is back from the job
  const std::function<void()>* job_ = nullptr;  // guarded by mutex_
  std::uint64_t generation_ = 0;                // guarded by mutex_
  int returned_ = 0;                            // guarded by mutex_
  std::exception_ptr failure_;                  // written by thread 0 before it returns

  boost::fibers::mutex fiberMutex_;
  boost::fibers::condition_variable fiberDone_;
  bool jobDone_ = false;  // guarded by fiberMutex_ (reset under mutex_ before a job starts)
};

// Runs `job` on one worker (the benchmark thread) or on the pool of `workers` threads.
inline void onFibers(int workers, const std::function<void()>& job) {
  if (workers <= 1) {
    job();
  } else {
    FiberPool::get(workers).run(job);
  }
}

}  // namespace bench
