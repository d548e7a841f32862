// ConsoleHandlers: the registered console handlers and the task dump's handler (Signals.h),
// the same on every system; the event thread that calls them is each system's own
// (Signals.cpp, win/Signals.cpp).
//
// Owns: up to kMax console handlers, in the order registered, and the dump handler.
// Invariants: handlers are called without the lock (a handler may register or remove
// handlers), the most recently registered first, until one reports the event handled.
// Locking: mu_ guards the list and the dump handler (rank ConsoleEvents; never held together
// with the ticker's lock of the same rank, Ticker.h).
#pragma once

#include "runtime/platform/Mutex.h"

namespace rt::platform {

// Close, Logoff and Shutdown come only on Windows (the console window closed, the user
// logging off, the system shutting down); on POSIX, SIGHUP and SIGTERM keep the system's
// default action and reach no handler. An event of these three that no handler handles
// gets the system's default action (the process ends).
enum class ConsoleEvent { CtrlC, CtrlBreak, Close, Logoff, Shutdown };

// Returns true when it handled the event; false passes it on to the next handler.
using ConsoleHandler = bool (*)(ConsoleEvent event);

// What a task dump request runs (Signals.h: setDumpHandler).
using DumpHandler = void (*)();

class ConsoleHandlers {
 public:
  static constexpr int kMax = 8;

  // False when the list is full.
  bool add(ConsoleHandler handler);
  // False when `handler` was not registered.
  bool remove(ConsoleHandler handler);
  int count();
  // Calls the handlers until one handles `event`; false when none did.
  bool dispatch(ConsoleEvent event);

  void setDump(DumpHandler handler);
  // Calls the dump handler, if any (none: the request is dropped).
  void dispatchDump();

 private:
  Mutex mu_{LockRank::ConsoleEvents};
  ConsoleHandler handlers_[kMax] GUARDED_BY(mu_) = {};  // [0] registered first
  int count_ GUARDED_BY(mu_) = 0;
  DumpHandler dump_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace rt::platform
