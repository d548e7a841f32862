// Console events: handler order, event kinds, and the wake-up of the main thread out of a
// blocking read. The system's default action for an event nobody handles ends the process,
// so it is tested through the scenario program (StartupTest).
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/platform/Signals.h"

using rt::platform::ConsoleEvent;

namespace {

std::mutex gMu;
std::vector<std::string> gCalls;  // guarded by gMu
bool gOnMainThread = false;       // guarded by gMu

void record(const char* who, ConsoleEvent e) {
  std::lock_guard<std::mutex> lock(gMu);
  gCalls.push_back(std::string(who) + (e == ConsoleEvent::CtrlC ? ":C" : ":B"));
  gOnMainThread = gOnMainThread || rt::platform::onMainThread();
}

bool firstHandles(ConsoleEvent e) {
  record("first", e);
  return true;
}
bool secondPasses(ConsoleEvent e) {
  record("second", e);
  return false;
}
bool wakesMain(ConsoleEvent) {
  rt::platform::wakeMainThread();
  return true;
}

std::vector<std::string> waitForCalls(std::size_t n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(gMu);
      if (gCalls.size() >= n || std::chrono::steady_clock::now() > deadline) {
        auto calls = gCalls;
        gCalls.clear();
        return calls;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

TEST(ConsoleEvents, MostRecentHandlerFirstUntilOneHandlesIt) {
  rt::platform::initSignals();
  ASSERT_TRUE(rt::platform::addConsoleHandler(firstHandles));
  ASSERT_TRUE(rt::platform::addConsoleHandler(secondPasses));

  kill(getpid(), SIGINT);
  EXPECT_EQ(waitForCalls(2), (std::vector<std::string>{"second:C", "first:C"}));
  kill(getpid(), SIGQUIT);
  EXPECT_EQ(waitForCalls(2), (std::vector<std::string>{"second:B", "first:B"}));

  EXPECT_TRUE(rt::platform::removeConsoleHandler(secondPasses));
  EXPECT_FALSE(rt::platform::removeConsoleHandler(secondPasses));
  kill(getpid(), SIGINT);
  EXPECT_EQ(waitForCalls(1), (std::vector<std::string>{"first:C"}));

  EXPECT_TRUE(rt::platform::removeConsoleHandler(firstHandles));
  std::lock_guard<std::mutex> lock(gMu);
  EXPECT_FALSE(gOnMainThread) << "handlers must run on the event thread";
}

// The interrupt arrives before the main thread enters its read: a single wake-up would be
// lost there, the repeated one still ends the read.
TEST(ConsoleEvents, WakeUpEndsABlockingReadOfTheMainThread) {
  rt::platform::initSignals();
  ASSERT_TRUE(rt::platform::onMainThread());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_TRUE(rt::platform::addConsoleHandler(wakesMain));

  kill(getpid(), SIGINT);
  char c;
  ssize_t n = read(fds[0], &c, 1);
  int err = errno;
  rt::platform::stopWakingMainThread();
  EXPECT_EQ(n, -1);
  EXPECT_EQ(err, EINTR);

  EXPECT_TRUE(rt::platform::removeConsoleHandler(wakesMain));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a wake-up in flight lands
  close(fds[0]);
  close(fds[1]);
}
