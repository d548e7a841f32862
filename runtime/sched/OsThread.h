// OsThread: an operating-system thread that serves workers (the main thread, or a worker
// thread), and the record of the last switch made on it.
//
// Owns: per serving thread, its scheduler context (the context it runs when no task runs
// on it), the task it runs, the worker it serves, the switch in progress (who left and
// why), the place where it sleeps, and its sanitizer bookkeeping. The record of the
// calling thread is found with currentThread().
//
// Invariants:
//  - `worker` is set only by the thread itself, once a worker has been handed to it (the
//    handing thread made it the worker's owner first), and cleared by it after it has
//    handed the worker on; so `worker == w` exactly while the thread serves w.
//  - switchFrom/switchReason describe the switch in progress on this thread; whichever
//    context receives control reads them before the thread switches again.
// Locking: every field is the thread's own, except `handed` (written by the thread that
// hands it a worker, before waking it), `claimed` (see there) and the idle-list fields,
// which the scheduler's idle-thread lock guards (ThreadPool.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime/base/IntrusiveList.h"
#include "runtime/base/SpinLock.h"
#include "runtime/platform/Parker.h"
#include "runtime/platform/Thread.h"

namespace rt {

struct Task;
struct Worker;

// Why a task gave up its thread; the side that receives control acts on it.
enum class SwitchReason : std::uint8_t {
  Yield,    // back of the ready queue
  Wait,     // entered a slot's queue; release the slot lock once switched out
  Finish,   // the action ended; destroy the record, recycle the stack
  Abandon,  // the run ended (interrupt, heap exhausted): never resume this task
  QueueForWorker,  // back from a blocking call, its worker busy: queue it for the worker
};

struct OsThread {
  void* schedContext = nullptr;   // this thread's scheduler context while a task runs
  // The last switch on this thread: the task that left (null: the scheduler context) and
  // why; read by whichever context receives control.
  Task* switchFrom = nullptr;
  SwitchReason switchReason = SwitchReason::Yield;
  Worker* worker = nullptr;       // the worker it serves, if any (see the invariants)
  Task* current = nullptr;        // the task it runs now
  SpinLock* pendingUnlock = nullptr;  // a slot lock to release after a Wait switch
  bool isMain = false;
  int number = 0;  // worker threads: 1, 2, ... in start order (named qsortt-w<number>)
  std::int64_t blockingSince = 0;  // the clock when its task's blocking call began
  // Task identifiers this thread reserved, with several workers: [idNext, idEnd), handed
  // out in order to tasks whose identifier floor lies below them (Scheduler.cpp:
  // takeTaskId). Used by this thread alone.
  std::uint64_t idNext = 0;
  std::uint64_t idEnd = 0;
  platform::Parker wake;              // sleeps here when it has nothing to do
  std::atomic<Worker*> handed{nullptr};  // a worker handed over by another thread
  ListLinks<OsThread> idleLinks;         // the idle list (ThreadPool.cpp)
  bool onIdleList = false;               // the idle list (ThreadPool.cpp)
  // Taken from the idle list by a thread that will hand it a worker, and not yet picked
  // up: it may not offer itself again meanwhile (ThreadPool.cpp). Set under the idle-thread
  // lock by the taker, cleared by the thread itself when it picks its worker up.
  std::atomic<bool> claimed{false};
  platform::RuntimeThread thread;        // worker threads only
  // At start-up with several workers, the worker thread this one starts as its first act,
  // and the worker handed to that one (ThreadPool.h: startWorkerThreads). Set before this
  // thread starts; its own from then on.
  OsThread* startsNext = nullptr;
  Worker* startsNextWorker = nullptr;
  // Sanitizer bookkeeping for this thread's own stack.
  void* tsanFiber = nullptr;
  const void* asanStackBottom = nullptr;
  std::size_t asanStackSize = 0;
};

// The calling thread's record (null outside the runtime's threads), read afresh. A task
// may resume on another thread after any switch, so code that runs after a switch must
// not reuse a thread-local address computed before it. On x86-64 Linux one load relative
// to the thread pointer, in an asm that is also a compiler barrier (as the call was), so
// that it is neither merged with another read nor moved across a switch; elsewhere a call.
// Inlined, it took a call off every wake-up (with the other inlinings of that step,
// StackPool.h's releaseBelow: 955 -> 935 instructions a ping-pong round trip).
#if defined(__x86_64__) && defined(__linux__)
namespace detail {
extern thread_local constinit OsThread* tlCurrentThread asm("qsortt_current_thread");
}  // namespace detail
inline OsThread* currentThread() {
  OsThread* p;
  asm volatile("movq %%fs:qsortt_current_thread@tpoff, %0" : "=r"(p) : : "memory");
  return p;
}
#else
OsThread* currentThread();
#endif

// Makes `thread` the calling thread's record (null: none).
void setCurrentThread(OsThread* thread);

}  // namespace rt
