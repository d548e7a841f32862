// Thread: the OS threads the runtime starts for itself (worker threads, the console event
// thread).
//
// Owns: the stacks of runtime threads, and nothing beyond the thread handle it returns. A
// runtime thread gets a small stack of its own (tasks run on their own stacks, so a serving
// thread only needs room for the scheduler loop), which keeps each thread's first pages and
// page tables few: fresh pages are what a short run pays most for. The first few stacks are
// kept in the program's own zero-filled data, each with a guard page below it, rather than
// mapped one by one: a mapping of its own costs the start of a thread two more system calls
// and, often, a page-table page of its own. Later threads, and every thread of a sanitizer
// build (which needs far larger stacks), get mapped stacks. A thread may be placed on one
// processor from its first instruction on, so that it never starts on a processor it must
// then leave.
//
// Invariants: a started thread is joined or detached exactly once; a kept stack goes back
// to the store only when its thread has been joined, never while a detached one may run.
// Locking: the store of kept stacks is one atomic bit set; the handle belongs to whoever
// started the thread.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#if !defined(_WIN32)
#include <sched.h>
#endif

namespace rt::platform {

struct ThreadPlacement {
  std::size_t stackBytes = 0;  // 0: the runtime's default for its own threads
  int processor = -1;          // a processor number to run on only, or -1 for anywhere
  const char* name = nullptr;  // its name (at most 15 characters), given by the new thread
};

class RuntimeThread {
 public:
  RuntimeThread() = default;
  RuntimeThread(const RuntimeThread&) = delete;
  RuntimeThread& operator=(const RuntimeThread&) = delete;

  // Starts `body(arg)` on a new thread. False when the system refuses a thread.
  bool start(void (*body)(void*), void* arg, const ThreadPlacement& placement = {});
  bool joinable() const { return started_; }
  void join();
  void detach();

 private:
  pthread_t handle_{};
  int keptStack_ = -1;  // the kept stack the thread runs on, or -1 for a mapped one
  bool started_ = false;
};

// Starts `entry(arg)` on a detached thread that lasts until the process ends, with a
// runtime thread's stack and placement, and the caller's signal mask (RuntimeThread sets
// its own). `entry` runs first: it names the thread itself (placement.name is not used),
// and touches the heap only if it must (its first use makes the C library give the thread
// an arena of its own). False when the system refuses a thread.
bool startPermanentThread(pthread_t* handle, void* (*entry)(void*), void* arg,
                          const ThreadPlacement& placement);

// The stack a runtime thread gets by default, in bytes.
std::size_t runtimeThreadStackBytes();

// The processor the calling thread runs on now, or -1 when the system does not say.
int currentProcessor();

// The calling thread's identifier, for placeThread.
int currentThreadId();

// Restricts thread `threadId` of this process to `processor`. False when the system
// refuses; the thread then runs wherever the system puts it.
bool placeThread(int threadId, int processor);

// The processors a thread may run on, to give them back later.
struct ProcessorSet {
#if defined(_WIN32)
  std::uint64_t set = 0;  // the thread's affinity mask (a processor group's 64 at most)
#else
  cpu_set_t set;
#endif
  bool known = false;
};
ProcessorSet threadProcessors(int threadId);
void setThreadProcessors(int threadId, const ProcessorSet& processors);

}  // namespace rt::platform
