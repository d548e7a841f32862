// Console events: handler order, event kinds, the wake-up of the main thread out of a
// blocking read, and the ticker that runs on the event thread. The system's default action
// for an event nobody handles ends the process, so it is tested through the scenario
// program (StartupTest).
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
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

namespace {
std::atomic<int> gEventThreadProcessors{-1};
bool recordsProcessors(ConsoleEvent e) {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) gEventThreadProcessors = CPU_COUNT(&set);
  record("processors", e);
  return true;
}
}  // namespace

// The event thread is kept on one processor (the one it started on), so that neither its
// start nor the end of the process has to wake another one; the caller keeps its own.
TEST(ConsoleEvents, TheEventThreadKeepsToOneProcessor) {
  rt::platform::initSignals();
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  ASSERT_TRUE(rt::platform::addConsoleHandler(recordsProcessors));
  kill(getpid(), SIGINT);
  EXPECT_EQ(waitForCalls(1), (std::vector<std::string>{"processors:C"}));
  EXPECT_EQ(gEventThreadProcessors.load(), 1);
  cpu_set_t after;
  ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
  EXPECT_TRUE(rt::platform::removeConsoleHandler(recordsProcessors));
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

namespace {

struct TickLog {
  std::atomic<int> ticks{0};
  std::atomic<int> pauseAfter{-1};  // the tick with this number asks to pause
  std::atomic<bool> hold{false};    // the next tick waits until released
  std::atomic<bool> held{false};    // a tick is waiting now
  std::atomic<bool> release{false};
  std::atomic<bool> stopReturned{false};
  std::atomic<bool> stopReturnedDuringTick{false};
  std::atomic<bool> onEventThread{true};
};

bool logTick(void* context) {
  auto* log = static_cast<TickLog*>(context);
  if (rt::platform::onMainThread()) log->onEventThread = false;
  if (log->hold.exchange(false)) {
    log->held = true;
    while (!log->release.load()) std::this_thread::yield();
    if (log->stopReturned.load()) log->stopReturnedDuringTick = true;
  }
  int n = ++log->ticks;
  return n != log->pauseAfter.load();
}

// Waits until `done()`, for at most `limit`; false then. Not a timing: a correct ticker
// satisfies every wait long before its limit.
template <class Done>
bool waitUntil(Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

// The timer's ticks run on the event thread: they keep coming at the interval, a tick that
// asks to pause stops them until a resume, and a stop that waits returns only once a tick
// in progress has returned, after which no tick comes. What must not happen is looked for
// over a stretch of many intervals: a correct ticker passes however slow the machine.
TEST(ConsoleEvents, TickerTicksPausesResumesAndStops) {
  using std::chrono::milliseconds;
  rt::platform::initSignals();
  TickLog log;
  log.pauseAfter = 5;
  ASSERT_TRUE(rt::platform::startTicker(2'000'000, logTick, &log));  // every 2 ms
  ASSERT_TRUE(waitUntil([&] { return log.ticks.load() >= 5; }, milliseconds(10000)))
      << "the ticker does not tick";
  EXPECT_FALSE(waitUntil([&] { return log.ticks.load() > 5; }, milliseconds(40)))
      << "a pause must hold";

  rt::platform::resumeTicker();
  EXPECT_TRUE(waitUntil([&] { return log.ticks.load() > 5; }, milliseconds(10000)))
      << "a resume must restart the ticks";

  // A tick held in progress: the stop that waits for it must not return before it does.
  log.hold = true;
  ASSERT_TRUE(waitUntil([&] { return log.held.load(); }, milliseconds(10000)));
  std::thread stopper([&] {
    rt::platform::stopTicker(true);
    log.stopReturned = true;
  });
  waitUntil([&] { return log.stopReturned.load(); }, milliseconds(100));
  log.release = true;
  stopper.join();
  EXPECT_FALSE(log.stopReturnedDuringTick.load()) << "the stop returned inside a tick";
  const int atStop = log.ticks.load();
  EXPECT_FALSE(waitUntil([&] { return log.ticks.load() != atStop; }, milliseconds(40)))
      << "no tick may run after the stop";
  EXPECT_TRUE(log.onEventThread.load());
}
