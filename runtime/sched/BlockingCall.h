// BlockingCall: a call into the operating system that may block, made with the calling
// task's worker released, so that other tasks keep running meanwhile.
//
// Owns: the release of the worker on entry and its retaking on return. On entry the
// worker is released in place: if ready tasks wait, it is handed to an idle (or new)
// thread; otherwise it is left free, and whoever makes it non-empty finds it a thread. The
// call runs on the task's own stack on the same OS thread. On return the task takes its
// worker back if it is free; otherwise it queues for it (QueueForWorker) and its thread becomes
// idle, and it continues on whichever thread then serves the worker (the main thread, for
// the main task). A task inside a blocking call holds no worker, and the idle check never
// declares a waiter stuck while one is in progress (it may still put into any slot).
//
// Invariants: blockingInProgress counts the tasks in a blocking call. It rises under the
// lock of the worker the task leaves, as the task becomes Blocking; it falls under the lock
// of the worker when the task takes it back, but, for a task queued for it (QueueForWorker), only
// after enqueue() has made the task ready and released that lock (Serve.cpp). So it may
// count a task a moment too long, never too short: the idle check, which reads it under
// every worker lock, then finds the runtime busy, never quiescent by mistake. A task in a
// blocking call is on that
// worker's list of them (Worker::blocking, for the task dump) until it comes back.
// Locking: the task's worker's lock, on entry and on return.
#pragma once

#include <utility>

namespace rt {

namespace detail {
void enterBlockingCall();
void leaveBlockingCall();
}  // namespace detail

// Runs `f` with the calling task's worker released, so that other tasks keep running;
// afterwards the task waits for its worker. Outside a task it just runs `f`.
template <class F>
decltype(auto) blockingCall(F&& f) {
  struct Leave {
    ~Leave() { detail::leaveBlockingCall(); }
  };
  detail::enterBlockingCall();
  Leave leave;
  return std::forward<F>(f)();
}

}  // namespace rt
