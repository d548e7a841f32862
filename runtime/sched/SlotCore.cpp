#include "runtime/sched/SlotCore.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <new>

#include "runtime/base/FreeBlocks.h"
#include "runtime/platform/Parker.h"
#include "runtime/platform/ThreadOwned.h"
#include "runtime/sched/SchedPolicy.h"
#include "runtime/sched/OsThread.h"
#include "runtime/base/RecordCensus.h"
#include "runtime/sched/Switch.h"
#include "runtime/sched/Task.h"

namespace rt::detail {

namespace {

// Freed slot records kept per thread by size class (multiples of kClassBytes), for the
// thread's next slots: every block of a class has the class's full size, so it serves any
// record of the class. Bigger records go straight to the allocator.
constexpr std::size_t kClassBytes = 64;
constexpr std::size_t kClasses = 4;
struct SlotRecords {
  FreeBlocks<4096> byClass[kClasses];
};
using ThreadSlotRecords = platform::ThreadOwned<SlotRecords>;  // (given back at the thread's end)

std::size_t classOf(std::size_t bytes) { return (bytes + kClassBytes - 1) / kClassBytes; }

// Out of line and cold: a function that throws refers to the exception's destructor, code
// built without the stack check, so with segmented stacks every call of it would ask for
// the room such code gets (platform/SplitStack.h), and move off a task's small segment.
[[noreturn, gnu::noinline, gnu::cold]] void throwBadAlloc() {
  throw std::bad_alloc();
}

}  // namespace

void* SlotCore::operator new(std::size_t bytes) {
  const std::size_t c = classOf(bytes);
  void* block;
  if (c > kClasses) {
    block = ::operator new(bytes, std::nothrow);
  } else {
    // (The blocks of a class come from malloc, whichever thread frees them.)
    SlotRecords* records = ThreadSlotRecords::get();
    block = records != nullptr ? records->byClass[c - 1].take(c * kClassBytes)
                               : std::malloc(c * kClassBytes);
  }
  if (block == nullptr) throwBadAlloc();
  RT_CENSUS(slots, 1);
  return block;
}

void SlotCore::operator delete(void* p, std::size_t bytes) noexcept {
  RT_CENSUS(slots, -1);
  const std::size_t c = classOf(bytes);
  if (c > kClasses) {
    ::operator delete(p);
  } else if (SlotRecords* records = ThreadSlotRecords::get()) {
    records->byClass[c - 1].give(p);
  } else {
    std::free(p);
  }
}

namespace {

// Waits outside any task (a plain thread, e.g. a test's main before the scheduler runs, or
// a signal thread): the OS thread parks until the other side has carried out the op and
// unparks it. The parker, not std::atomic::wait: mingw-w64's library has no futex and waits
// on a condition variable without looking at the value again under its mutex, and there a
// thread waiting on a slot lost its wake-up once in a few thousand waits and waited for
// good (SlotPlainThreads under wine64). The waker's unpark() is its last touch of the
// waiter: the system wake-up after it takes the address only as a key, so the waiter may
// have returned and reused its stack by then.
struct ThreadWaiter {
  platform::Parker parker;
};

// The task the calling thread runs (null on a plain thread), read afresh.
Task* currentRunningTask() {
  OsThread* self = currentThread();
  return self ? self->current : nullptr;
}

}  // namespace

// The caller's identifier floor and the slot's clock, joined: both become the larger
// (see the invariants). Returns the clock.
inline __attribute__((always_inline)) std::uint64_t SlotCore::joinClock(Task* caller) {
  if (caller != nullptr) {
    if (caller->idFloor > clock_) {
      clock_ = caller->idFloor;
    } else {
      caller->idFloor = clock_;
    }
  }
  return clock_;
}

void SlotCore::markFullUnshared() {
  full_ = true;
  if (Task* creator = currentRunningTask()) clock_ = creator->idFloor;
}

// A waiter whose operation was carried out has seen the slot's clock: its floor rises to
// it. Called under lock_, while the waiter is suspended (its entry is in the queue).
static inline __attribute__((always_inline)) void passClock(Task* waiter, std::uint64_t clock) {
  if (waiter != nullptr && waiter->idFloor < clock) waiter->idFloor = clock;
}

// Wakes the owner of a waiter whose operation was carried out. Called without lock_.
// Inlined into take and put: one call less a wake-up (906 instructions a one-worker
// ping-pong round trip, from 912; callgrind).
static inline __attribute__((always_inline)) void wakeWaiter(Task* task, void* threadWaiter) {
  if (task) {
    makeReady(task);
  } else {
    static_cast<ThreadWaiter*>(threadWaiter)->parker.unpark();
  }
}

// Called with lock_ held and `w` enqueued; returns with lock_ released once the other
// side has carried out the operation, or throws the failure that ended the wait.
//
// A failure sent to a waiting task finds the slot and the wait's number through
// task->waitingOn and task->waitSeq, which are read only while the task is in its worker's
// registry of waiting tasks (under that worker's lock); the task joins the registry under
// that lock, just before a direct switch into the next task or just after its switch to
// the scheduler context, and leaves it when it is made ready, so the slot is alive
// whenever it is read (the waiting caller holds it), and the cancellation, made under this
// slot's lock with the wait's number, ends that wait only. A failure that arrives before
// the task has joined is seen by the joining step, which then ends the wait at once
// (Switch.h: takeNextDirect; FailureDelivery.h: registerOrEndWait).
// Inlined into take() and put(), its only callers. The slot's lock crosses the task's
// switch (released on the receiving side, Switch.h), which the analysis cannot follow.
inline __attribute__((always_inline)) void SlotCore::wait(SlotWaiter* w)
    NO_THREAD_SAFETY_ANALYSIS {
  Task* task = w->task;
  if (!task) {
    ThreadWaiter tw;
    w->threadWaiter = &tw;
    lock_.unlock();
    tw.parker.park();  // the permit comes from the waker alone, after the operation
    return;
  }
  // A failure already pending ends the wait at once (waiting is interruptible even when
  // the task is masked).
  if (task->hasPendingFailure.load(std::memory_order_acquire)) {
    waiters_.remove(w);  // we are still in the queue, under lock_
    lock_.unlock();
    if (std::exception_ptr e = task->takePendingFailure()) std::rethrow_exception(e);
    return;
  }
  task->waitingOn.store(this, std::memory_order_relaxed);
  suspendInSlot(task, &lock_);
  task->waitingOn.store(nullptr, std::memory_order_relaxed);
  if (task->waitFailed) {
    task->waitFailed = false;
    std::exception_ptr e = task->takePendingFailure();
    RT_ASSERT(e != nullptr, "a wait ended by a failure has the failure to raise");
    if (e) std::rethrow_exception(e);
  }
}

void SlotCore::take(void* dest) {
  Task* me = currentRunningTask();
  lock_.lock();
  const std::uint64_t clock = joinClock(me);
  if (full_) {
    moveOut(dest);
    if (SlotWaiter* putter = waiters_.popFront()) {
      // The first waiting putter's value becomes the slot's; its put is complete.
      moveIn(putter->value);
      Task* task = putter->task;
      passClock(task, clock);
      void* tw = putter->threadWaiter;
      lock_.unlock();
      wakeWaiter(task, tw);
    } else {
      full_ = false;
      lock_.unlock();
    }
    return;
  }
  SlotWaiter w;
  w.task = me;
  if (w.task) w.seq = ++w.task->waitSeq;
  w.value = dest;
  waiters_.pushBack(&w);
  wait(&w);
}

void SlotCore::put(void* src) {
  Task* me = currentRunningTask();
  lock_.lock();
  const std::uint64_t clock = joinClock(me);
  if (!full_) {
    if (SlotWaiter* taker = waiters_.popFront()) {
      // Hand-over: the value goes straight to the first waiting taker.
      moveBetween(taker->value, src);
      Task* task = taker->task;
      passClock(task, clock);
      void* tw = taker->threadWaiter;
      lock_.unlock();
      wakeWaiter(task, tw);
      return;
    }
    moveIn(src);
    full_ = true;
    lock_.unlock();
    return;
  }
  SlotWaiter w;
  w.task = me;
  if (w.task) w.seq = ++w.task->waitSeq;
  w.value = src;
  waiters_.pushBack(&w);
  wait(&w);
}

bool SlotCore::cancelWait(Task* task, std::uint32_t seq, bool whileFailurePending) {
  lock_.lock();
  bool removed = false;
  for (SlotWaiter* w = waiters_.front(); w; w = decltype(waiters_)::next(w)) {
    if (w->task != task || w->seq != seq) continue;
    if (whileFailurePending && !task->hasPendingFailure.load(std::memory_order_acquire)) break;
    waiters_.remove(w);
    removed = true;
    break;
  }
  lock_.unlock();
  return removed;
}

bool SlotCore::cancelWaitLocked(Task* task) {
  for (SlotWaiter* w = waiters_.front(); w; w = decltype(waiters_)::next(w)) {
    if (w->task != task || w->seq != task->waitSeq) continue;
    waiters_.remove(w);
    return true;
  }
  return false;
}

}  // namespace rt::detail
