// Runtime threads: where a placed thread starts, what it inherits, and giving a thread its
// processors back.
#include "runtime/platform/Thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>

#include "runtime/platform/Signals.h"

namespace {

// Filled in on the started thread; the defaults are values the queries never report, so a field
// left unset fails its check.
struct Observed {
  int processor = -2;
  int allowed = -1;
  bool consoleSignalsBlocked = false;
  bool otherSignalsOpen = false;
};

// Records where the new thread runs, how many processors it may use (left at -1 if the affinity
// query fails), and whether its mask blocks the console signals while leaving the others open.
void observe(void* arg) {
  auto* seen = static_cast<Observed*>(arg);
  seen->processor = sched_getcpu();
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) seen->allowed = CPU_COUNT(&set);
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  seen->consoleSignalsBlocked = sigismember(&mask, SIGINT) && sigismember(&mask, SIGQUIT);
  seen->otherSignalsOpen = !sigismember(&mask, SIGUSR1) && !sigismember(&mask, SIGTERM);
}

// Zeroed first, so a failing affinity query yields an empty set.
cpu_set_t callerProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  return set;
}

TEST(RuntimeThread, APlacedThreadRunsOnItsProcessorFromTheStartAndTheCallerKeepsItsOwn) {
  const cpu_set_t before = callerProcessors();
  const int processor = rt::platform::currentProcessor();
  ASSERT_GE(processor, 0);
  Observed seen;
  rt::platform::RuntimeThread thread;
  rt::platform::ThreadPlacement placement;
  // The processor the caller is on now, so the placement names one the caller is allowed to use.
  placement.processor = processor;
  ASSERT_TRUE(thread.start(observe, &seen, placement));
  thread.join();
  EXPECT_EQ(seen.processor, processor);
  EXPECT_EQ(seen.allowed, 1);
  const cpu_set_t after = callerProcessors();
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

// Started from a thread that blocks every signal (as the event thread does), a runtime
// thread still gets the mask every runtime thread keeps.
TEST(RuntimeThread, AThreadKeepsTheRuntimeSignalMaskWhoeverStartsIt) {
  rt::platform::initSignals();
  sigset_t all, old;
  sigfillset(&all);
  // Every signal is blocked while starting, so a thread that only inherited the caller's mask
  // would fail the checks; the old mask comes back before the assertion, which could otherwise
  // return with every signal blocked.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  Observed seen;
  rt::platform::RuntimeThread thread;
  const bool started = thread.start(observe, &seen);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(started);
  thread.join();
  EXPECT_TRUE(seen.consoleSignalsBlocked);
  EXPECT_TRUE(seen.otherSignalsOpen);
  const cpu_set_t caller = callerProcessors();
  EXPECT_EQ(seen.allowed, CPU_COUNT(&caller));  // not placed: the caller's processors
}

TEST(RuntimeThread, AThreadGetsItsProcessorsBack) {
  const cpu_set_t before = callerProcessors();
  const int self = rt::platform::currentThreadId();
  const rt::platform::ProcessorSet saved = rt::platform::threadProcessors(self);
  ASSERT_TRUE(saved.known);
  ASSERT_TRUE(rt::platform::placeThread(self, rt::platform::currentProcessor()));
  cpu_set_t placed = callerProcessors();
  EXPECT_EQ(CPU_COUNT(&placed), 1);
  // Restores the saved set after narrowing to one processor; the affinity must then equal the one
  // before.
  rt::platform::setThreadProcessors(self, saved);
  const cpu_set_t after = callerProcessors();
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

}  // namespace
