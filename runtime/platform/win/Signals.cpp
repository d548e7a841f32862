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
// Locking: as on POSIX, the handler list and the ticker keep their own locks
// (ConsoleHandlers.h, Ticker.h), startMu_ is held only while the event thread starts;
// syncMu_ serialises close/logoff/shutdown requests (the system may send them from several
// threads).
#include "runtime/platform/Signals.h"

#include <pthread.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "runtime/platform/ConsoleHandlers.h"
#include "runtime/platform/Mutex.h"
#include "runtime/platform/Thread.h"
#include "runtime/platform/Ticker.h"
#include "runtime/platform/win/WindowsWake.h"

namespace rt::platform {

namespace {

constexpr DWORD kStatusControlCExit = 0xC000013A;  // what the system's default action ends with

// Leaked on purpose: the event thread and the system's handler thread may use it while the
// process exits.
struct State {
  ConsoleHandlers handlers_;
  TickerSchedule ticker_;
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

void dispatchInterrupt(State& s, ConsoleEvent event) {
  // What the system would have done, had we not told it the event was handled.
  if (!s.handlers_.dispatch(event)) ExitProcess(kStatusControlCExit);
}

void* eventThreadMain(void*) {
  State& s = state();
  HANDLE waits[2] = {s.poke_, s.dumpRequest_};
  const DWORD waitCount = s.dumpRequest_ != nullptr ? 2 : 1;
  for (;;) {
    // Wait for a console event, a change of state or the next tick (rounded up to a whole
    // millisecond: never woken before it is due).
    const std::int64_t ns = s.ticker_.waitNs();
    const DWORD waitMs = ns < 0 ? INFINITE : static_cast<DWORD>((ns + 999999) / 1000000);
    const DWORD woke = WaitForMultipleObjects(waitCount, waits, FALSE, waitMs);

    for (int n = s.pendingCtrlC_.exchange(0); n > 0; --n) dispatchInterrupt(s, ConsoleEvent::CtrlC);
    for (int n = s.pendingCtrlBreak_.exchange(0); n > 0; --n)
      dispatchInterrupt(s, ConsoleEvent::CtrlBreak);
    if (const int asked = s.syncEvent_.exchange(-1); asked >= 0) {
      s.syncHandled_.store(s.handlers_.dispatch(static_cast<ConsoleEvent>(asked)));
      SetEvent(s.syncDone_);
    }
    if (woke == WAIT_OBJECT_0 + 1) s.handlers_.dispatchDump();
    s.ticker_.runIfDue();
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
      if (!s.threadStarted_.load(std::memory_order_acquire) || s.handlers_.count() == 0)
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
  return ensureEventThread(s) && s.handlers_.add(handler);
}

bool removeConsoleHandler(ConsoleHandler handler) { return state().handlers_.remove(handler); }

void setDumpHandler(DumpHandler handler) { state().handlers_.setDump(handler); }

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
  if (s.ticker_.start(intervalNs, tick, context)) poke(s);
  return true;
}

void resumeTicker() {
  State& s = state();
  if (s.ticker_.resume()) poke(s);
}

void stopTicker(bool waitForTick) { state().ticker_.stop(waitForTick, onEventThread()); }

bool onMainThread() {
  State& s = state();
  return s.initialised_.load() && GetCurrentThreadId() == s.mainThreadId_;
}

}  // namespace rt::platform
