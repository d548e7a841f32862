// Console events: Ctrl-C (SIGINT) and Ctrl-Break (SIGQUIT), delivered to registered console
// handlers on a dedicated event thread.
//
// Owns: the signal mask of the process's threads for SIGINT and SIGQUIT, the event thread
// (sigwait), the list of registered handlers, the disposition of SIGPIPE (ignored, so that a
// broken pipe is an EPIPE write error) and the wake-up of the main thread out of a blocking
// system call.
//
// No runtime code ever runs inside an asynchronous signal handler: SIGINT and SIGQUIT are
// blocked in every thread and taken with sigwait by the event thread, which calls the
// handlers as ordinary code. The only asynchronous handler is the empty one of the wake-up
// signal, installed without SA_RESTART so that a read blocked on the main thread returns
// with EINTR.
//
// Invariants:
//  - initSignals() runs on the main thread before any other thread exists, so every thread
//    inherits the blocked mask and only the event thread ever takes SIGINT or SIGQUIT.
//  - Handlers run on the event thread only, one event at a time, the most recently
//    registered first, until one reports the event as handled. An event that no handler
//    handles gets the action the process started with (normally termination by the signal).
// Locking: mu_ (Signals.cpp) guards the handler list; handlers are called without it, on a
// copy of the list, so a handler may register or remove handlers.
#pragma once

namespace rt::platform {

enum class ConsoleEvent { CtrlC, CtrlBreak };

// Returns true when it handled the event; false passes it on to the next handler.
using ConsoleHandler = bool (*)(ConsoleEvent event);

// On the main thread, before any other thread exists. Idempotent.
void initSignals();

// Starts the event thread (once). False when the system refuses the thread.
bool startConsoleEvents();

// Registers a handler in front of the others. Starts the event thread if needed. False when
// the system refuses (no thread) or the handler table is full.
bool addConsoleHandler(ConsoleHandler handler);

// Removes a registered handler. False when it was not registered.
bool removeConsoleHandler(ConsoleHandler handler);

// Makes the main thread's current or next blocking system call return with EINTR, and keeps
// doing so every few milliseconds until stopWakingMainThread(): a wake-up sent just before
// the main thread enters its read would otherwise be lost. Called from a console handler.
void wakeMainThread();
void stopWakingMainThread();

// True on the thread that called initSignals().
bool onMainThread();

}  // namespace rt::platform
