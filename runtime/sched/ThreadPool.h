// ThreadPool: the threads that serve workers, and the hand-over of a worker from one
// thread to another.
//
// Owns: the idle threads (worker threads without a worker), the start of new ones, the
// placement of threads on processors, and the rule of the bound main task: the main task
// runs only on the main thread, and the main thread runs no other task. A thread that
// finds the main task at the front of its worker hands the worker to the main thread; the
// main thread, finding another task at the front, hands the worker to an idle worker
// thread, starting one when none is idle. Checked builds assert the rule where a task
// starts (Switch.h: startRunning). Worker threads are never ended before the
// process ends (tests stop them).
//
// Invariants: a thread is on the idle list at most once, and never the main thread; a
// thread taken from it is handed exactly one worker, and is not listed again before it has
// picked that worker up (so a thread never has two hand-overs pending); a worker is handed
// over only by the thread that made the receiver its owner, under the
// worker's lock, and the receiver picks it up from `handed` itself.
// Locking: the idle-thread lock (SchedState.h) guards the idle list and the list of every
// worker thread; it ranks above every worker lock (it is taken under one when a worker is
// handed to an idle thread).
#pragma once

#include <chrono>
#include <vector>

#include "runtime/sched/OsThread.h"
#include "runtime/sched/SchedState.h"
#include "runtime/sched/Task.h"
#include "runtime/sched/Worker.h"

namespace rt {

// An idle worker thread, or a new record for a thread to start (`isNew`). Never the main
// thread.
OsThread* takeIdleThread(bool& isNew);

// The thread that will serve `w` for `front` at its front: the main thread for the main
// task, an idle (or new) worker thread otherwise. Called under w's lock.
OsThread* chooseServer(Task* front, bool& isNew);

// Hands `w` to `to`, which the caller has already made w's owner, and wakes (or starts) it.
void deliverWorker(OsThread* to, Worker* w, bool isNew);

// Start-up with several workers: starts the threads of `workers[k]`, each already made its
// owner `servers[k]` (k < n), in a chain: the caller starts the first, and each thread
// starts the next as its first act (startNextInChain), so that the main thread's start-up
// pays for one thread start and the others run beside it on other processors.
void startWorkerThreads(OsThread* const* servers, Worker* const* workers, int n);

// A worker thread's first act: starts the thread that follows it in the start-up chain.
void startNextInChain(OsThread* self);

// Puts a worker thread without a worker on the idle list (once), so that the next thread
// that needs one takes it instead of starting another. Nothing for the main thread.
void offerIdle(OsThread* self);

// Waits until another thread hands the calling thread a worker (or the run ends). False
// when the thread should leave its loop.
bool waitForWorker(OsThread* self);

// How long an idle thread keeps looking before it sleeps. Waking a sleeping thread costs
// a kernel round trip (tens of microseconds on virtual machines), while work dealt to a
// spinning thread is picked up at once. Only with several workers and processors: with
// one worker, the thread that would spin holds the processor its partner needs.
inline constexpr std::chrono::microseconds kSpinTime{50};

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

// Every worker thread ever started (tests stop and join them).
std::vector<OsThread*> allWorkerThreads();

}  // namespace rt
