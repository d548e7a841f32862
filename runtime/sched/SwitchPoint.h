// SwitchPoint: where a running task gives way, raises a failure sent to it, or overflows
// its stack.
//
// Owns: the check that computing code calls in its loops and recursion (switchPoint) and
// the slow path it takes when something is due; what it looks at is the calling thread's
// record (SwitchCheck.h). A running task gives way at a switch point when its time slice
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
// Invariants: those of the record (SwitchCheck.h).
// Locking: none; the slow path gives way through Switch.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/sched/Shake.h"
#include "runtime/sched/SwitchCheck.h"

namespace rt {

struct Task;
struct Worker;

namespace detail {
void switchPointSlow();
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

}  // namespace rt
