#include "runtime/sched/OsThread.h"

namespace rt {

#if defined(__x86_64__) && defined(__linux__)
namespace detail {
constinit thread_local OsThread* tlCurrentThread asm("qsortt_current_thread") = nullptr;
}  // namespace detail

void setCurrentThread(OsThread* thread) { detail::tlCurrentThread = thread; }
#else
namespace {
thread_local OsThread* tlSelf = nullptr;
}  // namespace

// Out of line, with a compiler barrier: never a thread-local address kept across a switch.
__attribute__((noinline)) OsThread* currentThread() {
  asm volatile("" ::: "memory");
  return tlSelf;
}

void setCurrentThread(OsThread* thread) { tlSelf = thread; }
#endif

}  // namespace rt
