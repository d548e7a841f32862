// Thread, on Windows: runtime threads are winpthreads threads (the -posix toolchain's own,
// which std::thread uses too), each with a stack of the runtime's default size reserved by
// the system. Placement is the thread's affinity mask within the process's processor group;
// a thread starts anywhere and is moved to its processor at once (Windows has no way to
// start a thread where its creator runs, short of suspending it).
#include "runtime/platform/Thread.h"

#include <windows.h>

#include "runtime/platform/FaultInjection.h"
#include "runtime/platform/StackFault.h"

namespace rt::platform {

namespace {

constexpr std::size_t kDefaultStackBytes = 256u << 10;

bool setAffinity(HANDLE thread, std::uint64_t mask) {
  return mask != 0 && SetThreadAffinityMask(thread, static_cast<DWORD_PTR>(mask)) != 0;
}

std::uint64_t oneProcessor(int processor) {
  if (processor < 0 || processor >= static_cast<int>(8 * sizeof(DWORD_PTR))) return 0;
  return std::uint64_t{1} << processor;
}

bool createThread(pthread_t* handle, void* (*entry)(void*), void* arg,
                  const ThreadPlacement& placement, bool detached) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr,
                            placement.stackBytes ? placement.stackBytes : kDefaultStackBytes);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  const InjectedFault fault = nextCall(FaultSite::Thread);
  const int rc = fault.error != 0 ? fault.error : pthread_create(handle, &attr, entry, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  if (placement.processor >= 0) {
    setAffinity(reinterpret_cast<HANDLE>(pthread_gethandle(*handle)),
                oneProcessor(placement.processor));
  }
  return true;
}

struct Start {
  void (*body)(void*);
  void* arg;
  const char* name;
};

void* trampoline(void* p) {
  Start start = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  keepStackFaultRoom();  // (the thread may run tasks)
  start.body(start.arg);
  return nullptr;
}

}  // namespace

bool RuntimeThread::start(void (*body)(void*), void* arg, const ThreadPlacement& placement) {
  auto* start = new Start{body, arg, placement.name};
  if (!createThread(&handle_, trampoline, start, placement, false)) {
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

bool startPermanentThread(pthread_t* handle, void* (*entry)(void*), void* arg,
                          const ThreadPlacement& placement) {
  return createThread(handle, entry, arg, placement, true);
}

std::size_t runtimeThreadStackBytes() { return kDefaultStackBytes; }

int currentProcessor() { return static_cast<int>(GetCurrentProcessorNumber()); }

int currentThreadId() { return static_cast<int>(GetCurrentThreadId()); }

bool placeThread(int threadId, int processor) {
  HANDLE thread = OpenThread(THREAD_SET_INFORMATION | THREAD_QUERY_INFORMATION, FALSE,
                             static_cast<DWORD>(threadId));
  if (thread == nullptr) return false;
  const bool ok = setAffinity(thread, oneProcessor(processor));
  CloseHandle(thread);
  return ok;
}

ProcessorSet threadProcessors(int threadId) {
  // Windows reads a thread's mask only by setting it: set the process's, which a thread's
  // always lies within, and read back what it had.
  ProcessorSet p;
  DWORD_PTR processMask = 0, systemMask = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask)) return p;
  HANDLE thread = OpenThread(THREAD_SET_INFORMATION | THREAD_QUERY_INFORMATION, FALSE,
                             static_cast<DWORD>(threadId));
  if (thread == nullptr) return p;
  const DWORD_PTR old = SetThreadAffinityMask(thread, processMask);
  if (old != 0) {
    SetThreadAffinityMask(thread, old);
    p.set = old;
    p.known = true;
  }
  CloseHandle(thread);
  return p;
}

void setThreadProcessors(int threadId, const ProcessorSet& processors) {
  if (!processors.known) return;
  HANDLE thread = OpenThread(THREAD_SET_INFORMATION | THREAD_QUERY_INFORMATION, FALSE,
                             static_cast<DWORD>(threadId));
  if (thread == nullptr) return;
  setAffinity(thread, processors.set);
  CloseHandle(thread);
}

}  // namespace rt::platform
