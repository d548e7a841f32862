#include "runtime/platform/Thread.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "runtime/platform/FaultInjection.h"
#include "runtime/platform/SanitizerBuild.h"
#include "runtime/platform/SignalMask.h"
#include "runtime/platform/SplitStack.h"
#include "runtime/platform/VirtualMemory.h"

namespace rt::platform {

namespace {

// Room for the scheduler loop and the runtime's own calls; sanitizers need far more.
#if RT_SANITIZED
constexpr std::size_t kDefaultStackBytes = 4u << 20;
constexpr int kKeptStacks = 0;
#else
constexpr std::size_t kDefaultStackBytes = 256u << 10;
// The console event thread and the first worker threads: a run with one worker needs two,
// one with -N4 five. Only touched pages cost memory; a mapped stack costs two more system
// calls and a region with page tables of its own.
constexpr int kKeptStacks = 8;
#endif

// ---- kept stacks -------------------------------------------------------------------------

// Each kept stack starts with a guard page (of the largest page size we allow for) and is
// aligned to it, so that the guard never shares a page with anything else.
constexpr std::size_t kKeptGuardBytes = 64u << 10;
constexpr std::size_t kKeptSlotBytes = kKeptGuardBytes + kDefaultStackBytes;

struct alignas(kKeptGuardBytes) KeptStacks {
  char bytes[kKeptStacks > 0 ? kKeptStacks : 1][kKeptSlotBytes];
};
// Zero-filled data: only the pages a thread touches ever cost memory.
KeptStacks gKept;
std::atomic<std::uint32_t> gKeptInUse{0};    // bit i: stack i belongs to a thread
std::atomic<std::uint32_t> gKeptGuarded{0};  // bit i: stack i's guard page is in place

static_assert(kKeptStacks <= 32, "one bit per kept stack");

// A kept stack for a thread that wants the default size, with its guard in place; -1 when
// none is free (or the guard cannot be set), and the thread then gets a mapped stack.
int takeKeptStack(std::size_t bytes) {
  if (kKeptStacks == 0 || bytes != kDefaultStackBytes || pageSize() > kKeptGuardBytes) return -1;
  std::uint32_t used = gKeptInUse.load(std::memory_order_relaxed);
  for (;;) {
    int slot = 0;
    while (slot < kKeptStacks && (used & (1u << slot)) != 0) ++slot;
    if (slot == kKeptStacks) return -1;
    if (!gKeptInUse.compare_exchange_weak(used, used | (1u << slot), std::memory_order_acquire))
      continue;
    const std::uint32_t bit = 1u << slot;
    if ((gKeptGuarded.load(std::memory_order_relaxed) & bit) == 0) {
      // The guard covers the page just below the usable part.
      char* guard = gKept.bytes[slot] + kKeptGuardBytes - pageSize();
      if (!protectNone(guard, pageSize())) {
        gKeptInUse.fetch_and(~bit, std::memory_order_release);
        return -1;
      }
      gKeptGuarded.fetch_or(bit, std::memory_order_relaxed);
    }
    return slot;
  }
}

void giveBackKeptStack(int slot) {
  if (slot >= 0) gKeptInUse.fetch_and(~(1u << slot), std::memory_order_release);
}

// ---- starting a thread ------------------------------------------------------------------------

// A runtime thread names itself as its first act. Naming another thread goes through
// /proc/self/task/<id>/comm (an open, a write and a close; the first lookup of a fresh
// thread there cost 100-260 us per thread); naming itself is one prctl, 2-4 us (a static
// test program on this machine's kind of virtual machine, pinned).
// What a runtime thread needs before its body: its name, the body and its argument.
struct Start {
  void (*body)(void*);
  void* arg;
  char name[16];  // empty: no name
};

// Without the stack check, which compares with a guard the thread may have inherited from
// its memory: the guard is set to none first (SplitStack.h).
void* trampoline(void* p) __attribute__((no_split_stack));
void* trampoline(void* p) {
  clearStackGuard();
  Start start = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  if (start.name[0] != '\0') pthread_setname_np(pthread_self(), start.name);
  useRuntimeThreadSignalMask();  // whichever thread started it, e.g. the event thread
  start.body(start.arg);
  return nullptr;
}

// Starts `entry(arg)`; `keptStack` receives the kept stack it runs on, or -1.
bool createThread(pthread_t* handle, void* (*entry)(void*), void* arg,
                  const ThreadPlacement& placement, bool detached, int* keptStack) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  const std::size_t bytes = placement.stackBytes ? placement.stackBytes : kDefaultStackBytes;
  const int kept = takeKeptStack(bytes);
  if (kept >= 0) {
    pthread_attr_setstack(&attr, gKept.bytes[kept] + kKeptGuardBytes, kDefaultStackBytes);
  } else {
    pthread_attr_setstacksize(&attr, bytes);
  }
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // A placed thread inherits its processor from the caller, which narrows its own
  // affinity for the moment of the start: the new thread then starts where it is to run.
  // (An affinity attribute would start it elsewhere, stopped, and move it there.) A caller
  // placed there already (the main thread starting worker 1's thread) is left as it is.
  cpu_set_t callerSet;
  bool narrowed = false;
  if (placement.processor >= 0 && placement.processor < CPU_SETSIZE &&
      sched_getaffinity(0, sizeof callerSet, &callerSet) == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(placement.processor, &one);
    if (!CPU_EQUAL(&one, &callerSet)) narrowed = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  const InjectedFault fault = nextCall(FaultSite::Thread);
  int rc = fault.error != 0 ? fault.error : pthread_create(handle, &attr, entry, arg);
  if (narrowed) sched_setaffinity(0, sizeof callerSet, &callerSet);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    giveBackKeptStack(kept);
    return false;
  }
  *keptStack = kept;
  return true;
}

}  // namespace

bool RuntimeThread::start(void (*body)(void*), void* arg, const ThreadPlacement& placement) {
  auto* start = new Start{body, arg, {}};
  if (placement.name != nullptr) {
    std::strncpy(start->name, placement.name, sizeof start->name - 1);
    start->name[sizeof start->name - 1] = '\0';
  }
  if (!createThread(&handle_, trampoline, start, placement, false, &keptStack_)) {
    delete start;
    return false;
  }
  started_ = true;
  return true;
}

void RuntimeThread::join() {
  if (!started_) return;
  pthread_join(handle_, nullptr);
  giveBackKeptStack(keptStack_);
  keptStack_ = -1;
  started_ = false;
}

void RuntimeThread::detach() {
  if (!started_) return;
  pthread_detach(handle_);
  keptStack_ = -1;  // the thread may still run on it: it stays taken for good
  started_ = false;
}

bool startPermanentThread(pthread_t* handle, void* (*entry)(void*), void* arg,
                          const ThreadPlacement& placement) {
  int kept = -1;
  return createThread(handle, entry, arg, placement, true, &kept);
}

std::size_t runtimeThreadStackBytes() {
  return kDefaultStackBytes;
}

int currentProcessor() { return sched_getcpu(); }

int currentThreadId() { return static_cast<int>(gettid()); }

bool placeThread(int threadId, int processor) {
  if (processor < 0 || processor >= CPU_SETSIZE) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(processor, &one);
  return sched_setaffinity(threadId, sizeof one, &one) == 0;
}

ProcessorSet threadProcessors(int threadId) {
  ProcessorSet p;
  CPU_ZERO(&p.set);
  p.known = sched_getaffinity(threadId, sizeof p.set, &p.set) == 0;
  return p;
}

void setThreadProcessors(int threadId, const ProcessorSet& processors) {
  if (processors.known) sched_setaffinity(threadId, sizeof processors.set, &processors.set);
}

}  // namespace rt::platform
