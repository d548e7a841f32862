#include "runtime/platform/Thread.h"

#include <sched.h>

#include "runtime/platform/Signals.h"

namespace rt::platform {

namespace {

// Room for the scheduler loop and the runtime's own calls; sanitizers need far more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(QSORTT_ASAN) || \
    defined(QSORTT_TSAN)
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
  if (placement.processor >= 0 && placement.processor < CPU_SETSIZE) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(placement.processor, &set);
    pthread_attr_setaffinity_np(&attr, sizeof set, &set);
  }
  auto* start = new Start{body, arg};
  int rc = pthread_create(&handle_, &attr, trampoline, start);
  if (rc != 0 && placement.processor >= 0) {
    // The processor may have gone away since it was asked for: anywhere will do.
    pthread_attr_destroy(&attr);
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, placement.stackBytes ? placement.stackBytes
                                                          : kDefaultStackBytes);
    rc = pthread_create(&handle_, &attr, trampoline, start);
  }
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

}  // namespace rt::platform
