// SwitchPoint: where a running task gives way, raises a failure sent to it, or overflows
// its stack.
//
// Owns: the check that computing code calls in its loops and recursion (switchPoint), the
// slow path it takes when something is due, and the calling thread's record of what a
// switch point looks at. A running task gives way at a switch point when its time slice
// has ended or a switch was asked for (by a fork, or because the run ends); there it also
// raises a failure sent from outside while it is unmasked, and StackOverflow once its
// stack has reached the maximum size. Switch points stand at the entry of takeSlot,
// putSlot and forkTask, and inside the loops and recursion of both sorts.
//
// A fork asks its own task to give way without touching shared memory: it raises the
// thread's stack-limit bar above every frame (askToGiveWay), so that the next switch point
// takes its slow path, restores the bar and gives way, behind the new task. The timer and
// other threads ask through the worker's shared attention flag, which the slow path
// exchanges only when something is in it. A request for work (kShareWork) or for a task
// dump (kDumpAsked) alone is served there and the task goes on with its slice.
//
// The stack check: with fixed stacks, the frame's address against the task's limit, the
// maximum stack size below its top; with segmented stacks (StackPool.h) the limit is null,
// and the stack pool, which sees the depth whenever the task needs a segment, flags a
// task that went past the maximum and raises the bar, so that the slow path raises
// StackOverflow.
//
// Invariants: outside tasks the record is empty (switchPoint does nothing); inside, it
// names the served worker's flag (or a flag that is never set, for a task without a
// worker) and the running task's stack limit, or the raised bar.
// Locking: the record is the calling thread's own (thread-local).
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/sched/Shake.h"

namespace rt {

struct Task;
struct Worker;

namespace detail {
// What a switch point looks at, per OS thread: the served worker's switch-request flag
// and the running task's stack limit (raised above every frame once the task has forked:
// it then gives way at its next switch point). Both null/zero outside tasks.
struct SwitchCheck {
  std::atomic<std::uint32_t>* attention = nullptr;
  const char* stackLimit = nullptr;
};

#if defined(__x86_64__) && defined(__linux__)
extern thread_local constinit SwitchCheck tlSwitchCheck asm("qsortt_switch_check");
#else
extern thread_local constinit SwitchCheck tlSwitchCheck;
#endif
void switchPointSlow();

// The calling thread's record, read afresh at every call. A task may resume on another
// thread after any switch point, and a compiler keeps a thread-local address it has
// computed (the thread pointer is constant to it): a loop around switchPoint() would read
// the record of the thread it started on for ever after, and miss every request to give
// way on the thread it runs on now. On x86-64 each field is one load relative to the
// thread pointer, in an asm the compiler cannot move or merge; elsewhere a call.
#if defined(__x86_64__) && defined(__linux__)
inline std::atomic<std::uint32_t>* switchCheckAttention() {
  std::atomic<std::uint32_t>* p;
  asm volatile("movq %%fs:qsortt_switch_check@tpoff, %0" : "=r"(p));
  return p;
}
inline const char* switchCheckStackLimit() {
  const char* p;
  asm volatile("movq %%fs:qsortt_switch_check@tpoff+8, %0" : "=r"(p));
  return p;
}
#else
std::atomic<std::uint32_t>* switchCheckAttention();
const char* switchCheckStackLimit();
#endif
}  // namespace detail

// Gives way if the time slice has ended, a switch was asked for, or a failure sent from
// outside is pending; raises StackOverflow when the stack has reached its maximum.
// Costs two thread-local loads and a compare when nothing is due.
inline void switchPoint() {
  std::atomic<std::uint32_t>* attention = detail::switchCheckAttention();
  if (attention == nullptr) return;
  if (attention->load(std::memory_order_relaxed) != 0 ||
      static_cast<const char*>(__builtin_frame_address(0)) < detail::switchCheckStackLimit() ||
      shake::active())
    detail::switchPointSlow();
}

// Gives way to the other ready tasks unconditionally (the caller goes to the back).
void yieldTask();

// Raises a failure sent from outside if one is pending and the caller is unmasked.
void checkPendingFailures();

// The same for `t`, the calling task, known to the caller; also abandons the task for
// good when the run has ended.
void checkPendingFailuresOf(Task* t);

// The calling thread now runs `t` (or nothing) on `w` (or none): what its switch points
// look at.
void setSwitchCheck(Worker* w, const Task* t);
void clearSwitchCheck();

// Makes the calling thread's running task give way at its next switch point (a fork).
void askToGiveWay();

// Makes the calling thread's running task stop at its next switch point, through its
// worker's flag (a failure that arrived while it was masked).
void stopAtNextSwitchPoint();

}  // namespace rt
