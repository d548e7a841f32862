// Runtime threads: where a placed thread starts, what it inherits, and giving a thread its
// processors back.
#include "runtime/platform/Thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/platform/Signals.h"

namespace {

struct Observed {
  int processor = -2;
  int allowed = -1;
  bool consoleSignalsBlocked = false;
  bool otherSignalsOpen = false;
};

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
  rt::platform::setThreadProcessors(self, saved);
  const cpu_set_t after = callerProcessors();
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

// Threads started and joined one after another keep running on the same few stacks: a
// stack given back at the join is the next thread's, not a fresh one each time.
void noteStack(void* arg) {
  volatile char here = 0;
  *static_cast<std::uintptr_t*>(arg) = reinterpret_cast<std::uintptr_t>(&here);
}

TEST(RuntimeThread, AJoinedThreadsStackServesTheNextThread) {
  std::uintptr_t first = 0;
  {
    rt::platform::RuntimeThread thread;
    ASSERT_TRUE(thread.start(noteStack, &first));
    thread.join();
  }
  for (int i = 0; i < 20; ++i) {
    std::uintptr_t seen = 0;
    rt::platform::RuntimeThread thread;
    ASSERT_TRUE(thread.start(noteStack, &seen));
    thread.join();
    const std::uintptr_t distance = seen > first ? seen - first : first - seen;
    EXPECT_LT(distance, std::uintptr_t{64} << 10) << "round " << i;
  }
}

// A runtime thread that runs off the end of its stack faults in the guard page just below
// it, instead of writing over whatever lies there.
std::uintptr_t gStackLow = 0;

extern "C" void onFault(int, siginfo_t* info, void*) {
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const char* text = at < gStackLow && at >= gStackLow - page ? "guard page hit\n" : "elsewhere\n";
  if (write(2, text, std::strlen(text)) < 0) _exit(4);
  _exit(3);
}

[[gnu::noinline]] int deeper(int n) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(n);
  return n == 0 ? frame[0] : deeper(n - 1) + frame[0];
}

void overflow(void*) {
  pthread_attr_t attr;
  void* low = nullptr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) _exit(5);
  pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  gStackLow = reinterpret_cast<std::uintptr_t>(low);
  static char altStack[64 << 10];
  stack_t alt{};
  alt.ss_sp = altStack;
  alt.ss_size = sizeof altStack;
  sigaltstack(&alt, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = onFault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, nullptr);
  std::printf("%d\n", deeper(1 << 30));
}

TEST(RuntimeThreadDeathTest, AnOverflowStopsAtTheGuardPage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        rt::platform::RuntimeThread thread;
        if (thread.start(overflow, nullptr)) thread.join();
        std::_Exit(0);
      },
      testing::ExitedWithCode(3), "guard page hit");
}

}  // namespace
