// Console events on Windows (Signals.h): the console control handler that Windows calls on
// a thread of its own (SetConsoleCtrlHandler) hands each event to the event thread, which
// calls the registered handlers as on POSIX; the event thread waits for its wake-up, for
// the named dump event "qsortt-dump-<pid>" and for the ticker's next deadline in one
// WaitForMultipleObjects.
//
// Ctrl-C and Ctrl-Break are queued and the system is told they were handled once any
// handler is registered (before that, the system's default action: the process ends).
// Close, logoff and shutdown wait for the handlers' answer, which goes back to the system:
// not handled lets the system end the process.
//
// The main thread's wake-up (wakeMainThread) is WindowsWake.h's: a manual-reset event that
// the reads of pipes and devices wait for beside their data.
//
// Locking: as on POSIX, mu_ guards the handlers and the ticker's settings, tickMu_ is held
// while a tick runs (before mu_), startMu_ only while the event thread starts; syncMu_
// serialises close/logoff/shutdown requests (the system may send them from several threads).
#include "runtime/platform/Signals.h"

#include <pthread.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "runtime/platform/Mutex.h"
#include "runtime/platform/Thread.h"
#include "runtime/platform/win/WindowsWake.h"

namespace rt::platform {

namespace {

constexpr int kMaxHandlers = 8;
constexpr DWORD kStatusControlCExit = 0xC000013A;  // what the system's default action ends with

using Clock = std::chrono::steady_clock;

// Leaked on purpose: the event thread and the system's handler thread may use it while the
// process exits.
struct State {
  Mutex mu_{LockRank::ConsoleEvents};
  ConsoleHandler handlers_[kMaxHandlers] GUARDED_BY(mu_) = {};  // [0] registered first
  int count_ GUARDED_BY(mu_) = 0;
  DumpHandler dump_ GUARDED_BY(mu_) = nullptr;
  Mutex startMu_{LockRank::EventThreadStart};
  std::atomic<bool> threadStarted_{false};
  std::atomic<bool> initialised_{false};
  DWORD mainThreadId_ = 0;
  HANDLE poke_ = nullptr;        // auto-reset: the event thread looks at its state
  HANDLE dumpRequest_ = nullptr;  // auto-reset, named: a task dump is asked
  HANDLE wake_ = nullptr;        // manual-reset: WindowsWake.h
  std::atomic<bool> wakeMain_{false};
  std::atomic<int> pendingCtrlC_{0};
  std::atomic<int> pendingCtrlBreak_{0};

  // One close, logoff or shutdown at a time, answered by the event thread.
  Mutex syncMu_;  // a leaf (LockOrder.h): the system's thread holds nothing else
  std::atomic<int> syncEvent_{-1};  // the ConsoleEvent asked, or -1
  std::atomic<bool> syncHandled_{false};
  HANDLE syncDone_ = nullptr;  // auto-reset: the answer is in syncHandled_

  Mutex tickMu_{LockRank::Ticker};
  Ticker tick_ GUARDED_BY(mu_) = nullptr;
  void* tickContext_ GUARDED_BY(mu_) = nullptr;
  std::int64_t tickNs_ GUARDED_BY(mu_) = 0;
  bool ticking_ GUARDED_BY(mu_) = false;
  std::uint64_t tickerChanges_ GUARDED_BY(mu_) = 0;
};

State& state() {
  static State* s = [] {
    auto* st = new State();
    st->poke_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    st->wake_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    st->syncDone_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    char name[64];
    std::snprintf(name, sizeof name, "Local\\qsortt-dump-%lu",
                  static_cast<unsigned long>(GetCurrentProcessId()));
    st->dumpRequest_ = CreateEventA(nullptr, FALSE, FALSE, name);
    return st;
  }();
  return *s;
}

DWORD gEventThreadId = 0;  // written before threadStarted_ is set

bool onEventThread() {
  return state().threadStarted_.load(std::memory_order_acquire) &&
         GetCurrentThreadId() == gEventThreadId;
}

int registeredHandlers(State& s) {
  MutexLock lock(s.mu_);
  return s.count_;
}

// The handlers, most recent first, until one handles `event`.
bool dispatch(State& s, ConsoleEvent event) {
  ConsoleHandler copy[kMaxHandlers];
  int n;
  {
    MutexLock lock(s.mu_);
    n = s.count_;
    for (int i = 0; i < n; ++i) copy[i] = s.handlers_[i];
  }
  for (int i = n - 1; i >= 0; --i) {
    if (copy[i](event)) return true;
  }
  return false;
}

void dispatchInterrupt(State& s, ConsoleEvent event) {
  // What the system would have done, had we not told it the event was handled.
  if (!dispatch(s, event)) ExitProcess(kStatusControlCExit);
}

void dispatchDump(State& s) {
  DumpHandler handler;
  {
    MutexLock lock(s.mu_);
    handler = s.dump_;
  }
  if (handler != nullptr) handler();
}

void runTick(State& s) {
  MutexLock running(s.tickMu_);
  Ticker tick;
  void* context;
  std::uint64_t changes;
  {
    MutexLock lock(s.mu_);
    if (!s.ticking_ || s.tick_ == nullptr) return;
    tick = s.tick_;
    context = s.tickContext_;
    changes = s.tickerChanges_;
  }
  if (tick(context)) return;
  MutexLock lock(s.mu_);
  if (s.tickerChanges_ == changes) s.ticking_ = false;
}

void* eventThreadMain(void*) {
  State& s = state();
  HANDLE waits[2] = {s.poke_, s.dumpRequest_};
  const DWORD waitCount = s.dumpRequest_ != nullptr ? 2 : 1;
  Clock::time_point nextTick{};
  std::uint64_t seenChanges = 0;
  bool wasTicking = false;
  for (;;) {
    bool ticking;
    std::int64_t tickNs;
    {
      MutexLock lock(s.mu_);
      ticking = s.ticking_ && s.tick_ != nullptr && s.tickNs_ > 0;
      tickNs = s.tickNs_;
      if (ticking && (!wasTicking || s.tickerChanges_ != seenChanges))
        nextTick = Clock::now() + std::chrono::nanoseconds(tickNs);
      seenChanges = s.tickerChanges_;
    }
    wasTicking = ticking;

    DWORD waitMs = INFINITE;
    if (ticking) {
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(nextTick - Clock::now()).count();
      waitMs = ns <= 0 ? 0 : static_cast<DWORD>((ns + 999999) / 1000000);
    }
    const DWORD woke = WaitForMultipleObjects(waitCount, waits, FALSE, waitMs);

    for (int n = s.pendingCtrlC_.exchange(0); n > 0; --n) dispatchInterrupt(s, ConsoleEvent::CtrlC);
    for (int n = s.pendingCtrlBreak_.exchange(0); n > 0; --n)
      dispatchInterrupt(s, ConsoleEvent::CtrlBreak);
    if (const int asked = s.syncEvent_.exchange(-1); asked >= 0) {
      s.syncHandled_.store(dispatch(s, static_cast<ConsoleEvent>(asked)));
      SetEvent(s.syncDone_);
    }
    if (woke == WAIT_OBJECT_0 + 1) dispatchDump(s);

    if (ticking && Clock::now() >= nextTick) {
      runTick(s);
      nextTick += std::chrono::nanoseconds(tickNs);
      if (Clock::now() > nextTick + std::chrono::nanoseconds(10 * tickNs))
        nextTick = Clock::now() + std::chrono::nanoseconds(tickNs);
    }
  }
  return nullptr;
}

void poke(State& s) {
  if (s.threadStarted_.load(std::memory_order_acquire) && !onEventThread()) SetEvent(s.poke_);
}

bool ensureEventThread(State& s) {
  if (s.threadStarted_.load(std::memory_order_acquire)) return true;
  MutexLock lock(s.startMu_);
  if (s.threadStarted_.load(std::memory_order_relaxed)) return true;
  ThreadPlacement placement;
  placement.processor = currentProcessor();
  placement.name = "qsortt-sigtimer";
  pthread_t thread;
  if (!startPermanentThread(&thread, eventThreadMain, nullptr, placement)) return false;
  gEventThreadId = GetThreadId(reinterpret_cast<HANDLE>(pthread_gethandle(thread)));
  s.threadStarted_.store(true, std::memory_order_release);
  return true;
}

// The system's call, on a thread of its own, for each console event.
BOOL WINAPI onConsoleControl(DWORD type) {
  State& s = state();
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // No handler yet: the system's default action (the process ends).
      if (!s.threadStarted_.load(std::memory_order_acquire) || registeredHandlers(s) == 0)
        return FALSE;
      (type == CTRL_C_EVENT ? s.pendingCtrlC_ : s.pendingCtrlBreak_).fetch_add(1);
      SetEvent(s.poke_);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      if (!s.threadStarted_.load(std::memory_order_acquire)) return FALSE;
      const ConsoleEvent event = type == CTRL_CLOSE_EVENT    ? ConsoleEvent::Close
                                 : type == CTRL_LOGOFF_EVENT ? ConsoleEvent::Logoff
                                                             : ConsoleEvent::Shutdown;
      MutexLock one(s.syncMu_);
      s.syncEvent_.store(static_cast<int>(event));
      SetEvent(s.poke_);
      WaitForSingleObject(s.syncDone_, INFINITE);
      return s.syncHandled_.load() ? TRUE : FALSE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

namespace win {

HANDLE wakeEvent() { return state().wake_; }

bool wakeAsked() { return state().wakeMain_.load(std::memory_order_acquire); }

}  // namespace win

void initSignals() {
  State& s = state();
  if (s.initialised_.exchange(true)) return;
  s.mainThreadId_ = GetCurrentThreadId();
  // Registered once for good; with no handler of ours registered it passes every event on.
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
  ensureEventThread(s);
}

bool startConsoleEvents() { return ensureEventThread(state()); }

bool addConsoleHandler(ConsoleHandler handler) {
  State& s = state();
  if (!ensureEventThread(s)) return false;
  MutexLock lock(s.mu_);
  if (s.count_ == kMaxHandlers) return false;
  s.handlers_[s.count_++] = handler;
  return true;
}

bool removeConsoleHandler(ConsoleHandler handler) {
  State& s = state();
  MutexLock lock(s.mu_);
  for (int i = s.count_ - 1; i >= 0; --i) {
    if (s.handlers_[i] != handler) continue;
    for (int j = i; j + 1 < s.count_; ++j) s.handlers_[j] = s.handlers_[j + 1];
    --s.count_;
    return true;
  }
  return false;
}

void setDumpHandler(DumpHandler handler) {
  State& s = state();
  MutexLock lock(s.mu_);
  s.dump_ = handler;
}

void wakeMainThread() {
  State& s = state();
  s.wakeMain_.store(true, std::memory_order_release);
  SetEvent(s.wake_);
}

void stopWakingMainThread() {
  State& s = state();
  s.wakeMain_.store(false, std::memory_order_release);
  ResetEvent(s.wake_);
}

bool startTicker(std::int64_t intervalNs, Ticker tick, void* context) {
  State& s = state();
  if (!ensureEventThread(s)) return false;
  MutexLock lock(s.mu_);
  s.tick_ = tick;
  s.tickContext_ = context;
  s.tickNs_ = intervalNs;
  s.ticking_ = true;
  ++s.tickerChanges_;
  poke(s);
  return true;
}

void resumeTicker() {
  State& s = state();
  MutexLock lock(s.mu_);
  if (s.tick_ == nullptr) return;
  ++s.tickerChanges_;
  if (!s.ticking_) {
    s.ticking_ = true;
    poke(s);
  }
}

void stopTicker(bool waitForTick) {
  State& s = state();
  {
    MutexLock lock(s.mu_);
    s.tick_ = nullptr;
    s.tickContext_ = nullptr;
    s.ticking_ = false;
  }
  if (waitForTick && !onEventThread()) {
    MutexLock wait(s.tickMu_);
  }
}

bool onMainThread() {
  State& s = state();
  return s.initialised_.load() && GetCurrentThreadId() == s.mainThreadId_;
}

}  // namespace rt::platform
