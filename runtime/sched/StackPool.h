// StackPool: task stacks, reserved lazily and reused.
//
// Owns: every task stack. A stack reserves the maximum stack size plus a slack for the
// code between two switch points and for unwinding a StackOverflow, plus one guard page
// below it; memory is committed by the system only where the task touches it, so a
// blocked task with a shallow stack costs about one page (and, stacks being megabytes
// apart, one page-table page). Address space is reserved a chunk of stacks at a time.
// Freed stacks go to a small per-thread cache, then to a shared list, and are
// reused (most recently used first, while their pages are still resident) before new
// address space is touched: while the runtime is busy, every stack it ever needed stays
// ready for reuse, and when it goes idle the shared list is cut back (trimIdle).
//
// Invariants: all stacks have the same size, fixed by the first acquire after
// configure(); a stack is in at most one cache or list; the guard page is below `limit`;
// a stack whose task went deep (near its limit) comes back with at most kKeptPages
// resident pages, any other with the pages its task touched (they serve the next task).
// Locking: the shared list and the chunk being carved have one mutex (GUARDED_BY in
// StackPool.cpp); the per-thread caches need none.
#pragma once

#include <cstddef>

namespace rt {

struct Stack {
  char* region = nullptr;   // start of the reservation (the guard page, when there is one)
  std::size_t regionBytes = 0;
  char* top = nullptr;      // highest address (exclusive); the stack grows down from here
  char* limit = nullptr;    // lowest address a task may reach before StackOverflow
  bool pooled = true;       // false: part of the main thread's own stack, never pooled
  bool guarded = false;     // the page at `region` is a guard page
  bool valid() const { return top != nullptr; }
};

class StackPool {
 public:
  // Sets the maximum stack size for every later stack. Called once at scheduler start.
  static void configure(std::size_t maxStackBytes);
  // A stack, or an invalid one when the system refuses memory.
  static Stack acquire();
  // Returns a stack. `deep` when the task went deep (its pages are given back first).
  // A stack that is not pooled is left alone.
  static void release(const Stack& stack, bool deep);
  // A stack of the maximum size on the main thread's own stack, below `top` (an address
  // in the caller's frame, less a margin): its first pages are resident already and it
  // needs no mapping of its own. Invalid when the system cannot let the main thread's
  // stack grow that far.
  static Stack onMainThreadStack(char* top);
  // Bytes of address space below `limit` kept as slack for unwinding.
  static std::size_t slackBytes();
  // Gives the shared list's stacks beyond a small reserve back to the system (called by
  // the idle check; any thread).
  static void trimIdle();
  // Releases every cached stack of the shared list and the calling thread (tests).
  static void trim();
  // Stacks in the shared list (tests).
  static std::size_t sharedCount();
};

}  // namespace rt
