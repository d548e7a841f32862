#include "runtime/platform/Thread.h"

#include <sched.h>
#include <unistd.h>

#include "runtime/platform/SanitizerBuild.h"
#include "runtime/platform/Signals.h"

namespace rt::platform {

namespace {

// Room for the scheduler loop and the runtime's own calls; sanitizers need far more.
#if RT_SANITIZED
constexpr std::size_t kDefaultStackBytes = 4u << 20;
#else
constexpr std::size_t kDefaultStackBytes = 256u << 10;
#endif

struct Start {
  void (*body)(void*);
  void* arg;
};

void* trampoline(void* p) {
  Start start = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  useRuntimeThreadSignalMask();  // whichever thread started it, e.g. the event thread
  start.body(start.arg);
  return nullptr;
}

}  // namespace

bool RuntimeThread::start(void (*body)(void*), void* arg, const ThreadPlacement& placement) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, placement.stackBytes ? placement.stackBytes
                                                        : kDefaultStackBytes);
  // A placed thread inherits its processor from the caller, which narrows its own
  // affinity for the moment of the start: the new thread then starts where it is to run.
  // (An affinity attribute would start it elsewhere, stopped, and move it there.)
  cpu_set_t callerSet;
  bool narrowed = false;
  if (placement.processor >= 0 && placement.processor < CPU_SETSIZE &&
      sched_getaffinity(0, sizeof callerSet, &callerSet) == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(placement.processor, &one);
    narrowed = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  auto* start = new Start{body, arg};
  int rc = pthread_create(&handle_, &attr, trampoline, start);
  if (narrowed) sched_setaffinity(0, sizeof callerSet, &callerSet);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return false;
  }
  started_ = true;
  return true;
}

void RuntimeThread::join() {
  if (!started_) return;
  pthread_join(handle_, nullptr);
  started_ = false;
}

void RuntimeThread::detach() {
  if (!started_) return;
  pthread_detach(handle_);
  started_ = false;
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
