#include "runtime/sched/OsThread.h"

namespace rt {

namespace {
thread_local OsThread* tlSelf = nullptr;
}  // namespace

// Out of line, with a compiler barrier: never a thread-local address kept across a switch.
__attribute__((noinline)) OsThread* currentThread() {
  asm volatile("" ::: "memory");
  return tlSelf;
}

void setCurrentThread(OsThread* thread) { tlSelf = thread; }

}  // namespace rt
