// SwitchCheck: what a switch point looks at, per OS thread, and the ways to make the
// running task stop at its next switch point.
//
// Owns: the calling thread's record of the served worker's switch-request flag and the
// running task's stack limit (SwitchPoint.h reads both at every switch point). A fork asks
// its own task to give way without touching shared memory: it raises the thread's
// stack-limit bar above every frame (askToGiveWay), so that the next switch point takes
// its slow path, which restores the bar. The stack pool asks the same when a segmented
// stack went past its maximum. Other threads ask through the worker's attention flag.
//
// Invariants: outside tasks the record is empty (switch points do nothing); inside, it
// names the served worker's flag (or a flag that is never set, for a task without a
// worker) and the running task's stack limit, or the raised bar (kGiveWayLimit).
// Locking: the record is the calling thread's own (thread-local).
#pragma once

#include <atomic>
#include <cstdint>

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

// The calling thread's record, read afresh at every call. A task may resume on another
// thread after any switch point, and a compiler keeps a thread-local address it has
// computed (the thread pointer is constant to it): a loop around switchPoint() would read
// the record of the thread it started on for ever after, and miss every request to give
// way on the thread it runs on now. On x86-64 Linux each field is one load relative to the
// thread pointer, in an asm the compiler cannot move or merge; elsewhere a call (on Windows
// it finds the record through a slot of the system's own thread-local storage:
// platform/ThreadWord.h).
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

// What the running task's stack limit reads as once it has asked to give way at its next
// switch point: above every frame, so that the next switch point takes its slow path.
inline const char* const kGiveWayLimit = reinterpret_cast<const char*>(~std::uintptr_t{0});
}  // namespace detail

// The calling thread now runs `t` (or nothing) on `w` (or none): what its switch points
// look at.
void setSwitchCheck(Worker* w, const Task* t);
void clearSwitchCheck();

// Makes the calling thread's running task give way at its next switch point (a fork; a
// segmented stack past its maximum).
void askToGiveWay();

// Makes the calling thread's running task stop at its next switch point, through its
// worker's flag (a failure that arrived while it was masked).
void stopAtNextSwitchPoint();

}  // namespace rt
