// StackPool: task stacks, reserved lazily and reused.
//
// Owns: every task stack. The pool knows nothing of tasks or workers: what it reports
// (the bytes taken and given back) and what it asks (the running task's stack, a stop at
// its next switch point) go through the hooks the scheduler sets at its start
// (StackPoolHooks), as the heap accounting's reports do (base/HeapAccounting.h). The maximum stack
// size (-K) has one meaning for every task, the main task included: a task whose stack,
// counted from its top, needs more than that raises StackOverflow at its next switch
// point (SwitchPoint.h).
//
// Two kinds of stacks, one per build:
//
// Segmented (SegmentedStacks.cpp; QSORTT_SPLIT_STACK, platform/SplitStack.h: gcc on x86-64
// with the runtime's own switch). A task starts on one small segment holding the initial stack size (-k), and
// gets more segments as its frames need them (the grow hook, called by the prologue
// routine on the thread's helper stack). First segments come from 2 MB slabs; checked
// frames grow into slab segments of twice the size, up to kClasses sizes; code built
// without the stack check, which is given kNonSplitBytes below its frame, and larger
// frames grow into 128 KB pooled segments with a guard page below them (larger still: a
// mapping of its own). A segment keeps the segment that grew from it, one of each kind, for
// its next call across the boundary; every switch out of a task (but its end) gives back
// the segments below the one it stands on, so that a waiting task holds only the stack it
// uses. The depth of a frame is the depth at its segment's top plus its distance from that
// top; a segment that would reach past the maximum has its guard moved up to where the
// maximum lies, so that going past it asks for a segment, which flags the overflow (raised
// at the next switch point, through the overflow hook); past the maximum and kSlack it is raised at the prologue
// itself; after it is raised, the unwinding and its handlers get segments up to 2 x kSlack
// more. The main task runs on the main thread's own stack down to the maximum and grows
// into pooled segments past it (an overflow, then).
//
// Fixed (FixedStacks.cpp; every other build, on platform/VirtualMemory.h alone). A stack reserves the maximum stack size plus a slack for the
// code between two switch points and for unwinding a StackOverflow, plus one guard page
// below it; memory is committed by the system only where the task touches it, so a
// blocked task with a shallow stack costs about one page (and, stacks being megabytes
// apart, one page-table page). Address space is reserved a chunk of stacks at a time.
//
// Either kind goes, when freed, to a small per-thread cache, then to a shared list, and is
// reused (most recently used first, while its pages are still resident) before new memory
// is touched: while the runtime is busy, every stack it ever needed stays ready for
// reuse, and when it goes idle the pool gives back what lies beyond a small reserve
// (trimIdle).
//
// Invariants: a stack or segment is in at most one cache or list, or held by one task;
// fixed stacks all have the same size, fixed by the first acquire after configure(), their
// guard page is below `limit - kSlack`, and a stack whose task went deep (near its limit)
// comes back with at most kKeptPages resident pages; a segment's record lies kGuardOffset
// below its guard, and the record of a free segment at its base; a slab is given back
// only when every segment carved from it is in the shared list; every byte taken and given
// back is reported through the bytes hook (fixed stacks, each stack's reservation;
// segmented, the size of each segment), so that the sum of the reports is the size of the
// stacks and segments held by tasks.
// Locking: the shared lists, the slabs and the chunk being carved have one mutex (GUARDED_BY
// in StackPool.cpp), taken on the helper stack with segmented stacks; the per-thread caches
// and the running task's segments need none (they are the calling thread's).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/platform/SplitStack.h"

namespace rt {

struct Stack {
  char* region = nullptr;  // fixed: start of the reservation (the guard page, when there is one)
  std::size_t regionBytes = 0;
  char* top = nullptr;      // highest address (exclusive); the stack grows down from here
  char* limit = nullptr;    // fixed: top - the maximum; StackOverflow below it (null: segmented)
  bool pooled = true;       // false: part of the main thread's own stack, never pooled
  bool guarded = false;     // fixed: the page at `region` is a guard page
  bool guardSpent = false;  // fixed: a fault on the guard was handled (Windows: re-armed on release)
#if defined(QSORTT_SPLIT_STACK)
  platform::Segment* first = nullptr;  // the first segment (on the main thread's stack: its record)
  char* guard = nullptr;               // the guard a fresh context starts with
  bool overflowPending = false;        // went past the maximum: raised at the next switch point
  bool overflowRaised = false;         // raised, and not back under the maximum since
  std::size_t raisedDepth = 0;         // the depth where it was raised
#endif
  bool valid() const { return top != nullptr; }
};

// What the pool reports and asks, set by the scheduler before any stack is taken; a hook
// left null is not called (the pool alone, in tests). Called on the thread that takes or
// gives back a stack; with segmented stacks, on that thread's helper stack.
struct StackPoolHooks {
  // Bytes of stack memory taken (positive) or given back (negative) by the calling thread.
  void (*bytesChanged)(std::int64_t delta) = nullptr;
  // Segmented: the stack of the task the calling thread runs (null: it runs none).
  Stack* (*runningStack)() = nullptr;
  // Segmented: that task's stack went past the maximum (Stack::overflowPending is set):
  // it must stop at its next switch point, which raises StackOverflow.
  void (*overflowed)() = nullptr;
};

namespace stackpool_detail {
// Bytes beyond the maximum kept as slack for the code before the next switch point and
// for unwinding (fixed: below `limit`).
inline constexpr std::size_t kSlack = 64 * 1024;
inline std::size_t roundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }
extern StackPoolHooks gHooks;
inline void noteBytes(std::int64_t delta) {
  if (gHooks.bytesChanged != nullptr) gHooks.bytesChanged(delta);
}
}  // namespace stackpool_detail

class StackPool {
 public:
  // Sets the hooks (above); called at scheduler start, before configure().
  static void setHooks(const StackPoolHooks& hooks);
  // Sets the initial and maximum stack sizes for every later stack. Called once at
  // scheduler start, before any task runs.
  static void configure(std::size_t initialStackBytes, std::size_t maxStackBytes);
  // A stack, or an invalid one when the system refuses memory.
  static Stack acquire();
  // Returns a stack, with every segment it holds. `deep` when the task went deep (fixed
  // stacks: its pages are given back first). A stack that is not pooled is left alone
  // (with segments: the segments it grew into go back).
  static void release(const Stack& stack, bool deep);
  // A stack of the maximum size on the main thread's own stack, below `top` (an address
  // in the caller's frame, less a margin): its first pages are resident already and it
  // needs no mapping of its own. Invalid when the system cannot let the main thread's
  // stack grow that far.
  static Stack onMainThreadStack(char* top);
  // Bytes beyond the maximum kept as slack for the code before the next switch point and
  // for unwinding (fixed: below `limit`).
  static std::size_t slackBytes() { return stackpool_detail::kSlack; }
  // The maximum stack size set by configure().
  static std::size_t maxStackBytes();
  // Segmented stacks: a task about to switch out gives back the segments kept below the
  // one whose guard is `guard` (the calling thread's current guard). Nothing with fixed
  // stacks. Inline, as every switch asks and nearly always nothing is kept: the call went
  // (callgrind, with currentThread and completeDirectWait inlined in the same step: a
  // one-worker ping-pong round trip 955 -> 935 instructions, a ring hop 483 -> 472).
  static void releaseBelow(const char* guard) {
#if defined(QSORTT_SPLIT_STACK)
    if (guard == nullptr) return;
    const platform::Segment* cur = platform::segmentOf(guard);
    if (cur->next != nullptr || cur->nextLarge != nullptr) releaseKeptBelow(guard);
#else
    (void)guard;
#endif
  }
  // Gives the shared list's stacks and segments beyond a small reserve back to the system
  // (called by the idle check; any thread).
  static void trimIdle();
  // releaseBelow's giving back, once segments are kept below (segmented stacks).
  static void releaseKeptBelow(const char* guard);
  // A serving thread that ends (tests) hands its cached stacks to the shared list.
  static void releaseThreadCache();
  // Releases every cached stack of the shared list and the calling thread (tests).
  static void trim();
  // Stacks (or segments) in the shared list, and their bytes (tests).
  static std::size_t sharedCount();
  static std::size_t sharedBytes();
  // The most stacks (or segments) the shared list keeps once trimIdle has run, when no
  // task holds any.
  static std::size_t idleReserve();
};

}  // namespace rt
