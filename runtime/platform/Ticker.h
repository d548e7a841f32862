// Ticker: the bookkeeping of the runtime's periodic callback (Signals.h: startTicker,
// resumeTicker, stopTicker), the same on every system. The event thread that runs the ticks
// is each system's own (Signals.cpp, win/Signals.cpp): it asks how long it may wait, waits
// for that or for its other events in its own way, and then runs the tick if it is due.
//
// Owns: the ticker's settings (the callback, its context, the interval, whether it runs, and
// a count of starts and resumes), and the event thread's schedule of the next tick.
//
// Invariants:
//  - A tick runs on the event thread only, with tickMu_ held, and only while the ticker
//    runs; a tick that returns false pauses it, unless a start or resume came in meanwhile.
//  - A start or resume moves the next tick one interval on from when the event thread sees
//    it; ticks then follow at whole intervals, with no burst to catch up after a long stall
//    (more than ten intervals behind: the schedule starts again from then).
//  - waitNs()/runIfDue() are called by the event thread alone, in turn.
// Locking: mu_ guards the settings (rank ConsoleEvents, as the console handlers' lock: the
// two are never held together); tickMu_ is held while a tick runs (rank Ticker, before
// mu_), so that stop(true) can wait for a tick in progress. The schedule fields are the
// event thread's own.
#pragma once

#include <chrono>
#include <cstdint>

#include "runtime/platform/Mutex.h"

namespace rt::platform {

// The periodic callback; false pauses the ticker until it is resumed.
using Ticker = bool (*)(void* context);

class TickerSchedule {
 public:
  // The callers' side. start() and resume() return true when the event thread must look at
  // the settings again (it may be waiting with no time-out): the caller then wakes it, with
  // the settings' lock released (woken on the caller's processor, the event thread would
  // otherwise find it held, sleep on it and be woken again).
  bool start(std::int64_t intervalNs, Ticker tick, void* context);
  bool resume();
  // With `waitForTick` (and not on the event thread itself), a tick in progress has returned.
  void stop(bool waitForTick, bool onEventThread);

  // The event thread's side: how long it may wait for its other events before the next tick
  // is due, in nanoseconds (0: due now; -1: no tick, wait for ever); then, after its wait,
  // runIfDue() runs the tick when its time has come.
  std::int64_t waitNs();
  void runIfDue();

 private:
  using Clock = std::chrono::steady_clock;
  void runTick();

  Mutex mu_{LockRank::ConsoleEvents};
  Mutex tickMu_{LockRank::Ticker};
  Ticker tick_ GUARDED_BY(mu_) = nullptr;
  void* context_ GUARDED_BY(mu_) = nullptr;
  std::int64_t intervalNs_ GUARDED_BY(mu_) = 0;
  bool ticking_ GUARDED_BY(mu_) = false;
  std::uint64_t changes_ GUARDED_BY(mu_) = 0;  // counts starts and resumes

  // The event thread's schedule, as its last waitNs() saw the settings.
  bool sawTicking_ = false;
  std::int64_t sawIntervalNs_ = 0;
  std::uint64_t sawChanges_ = 0;
  Clock::time_point nextTick_{};
};

}  // namespace rt::platform
