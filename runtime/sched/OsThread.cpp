#include "runtime/sched/OsThread.h"

#include "runtime/platform/ThreadWord.h"

namespace rt {

namespace {
using Self = platform::ThreadWord<OsThread>;
}  // namespace

// Out of line, with a compiler barrier: never a thread-local address kept across a switch.
__attribute__((noinline)) OsThread* currentThread() {
  asm volatile("" ::: "memory");
  return static_cast<OsThread*>(Self::get());
}

void setCurrentThread(OsThread* thread) { Self::set(thread); }

}  // namespace rt
