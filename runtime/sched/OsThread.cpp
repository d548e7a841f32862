#include "runtime/sched/OsThread.h"

#include "runtime/platform/ThreadWord.h"

namespace rt {

#if defined(__x86_64__) && defined(__linux__)
namespace detail {
constinit thread_local OsThread* tlCurrentThread asm("qsortt_current_thread") = nullptr;
}  // namespace detail

void setCurrentThread(OsThread* thread) { detail::tlCurrentThread = thread; }
#else
namespace {
// (ThreadWord.h: on Windows a slot of the system's thread-local storage, read with one load.)
using Self = platform::ThreadWord<OsThread>;
}  // namespace

// Out of line, with a compiler barrier: never a thread-local address kept across a switch.
__attribute__((noinline)) OsThread* currentThread() {
  asm volatile("" ::: "memory");
  return static_cast<OsThread*>(Self::get());
}

void setCurrentThread(OsThread* thread) { Self::set(thread); }
#endif

}  // namespace rt
