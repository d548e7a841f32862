// Console events: Ctrl-C (SIGINT) and Ctrl-Break (SIGQUIT), delivered to registered console
// handlers on a dedicated event thread, which also runs the runtime's ticker and takes the
// task dump request (SIGUSR2). The thread is named qsortt-sigtimer: it is the signal thread
// and the timer at once.
//
// Owns: the event thread (sigwait) and the blocking of SIGINT, SIGQUIT, SIGUSR2 and the event
// thread's own wake-up signal on the main thread before it starts (which signals those are:
// SignalMask.h; every thread the runtime starts later keeps them blocked), the list of
// registered handlers (kept by ConsoleHandlers.h), the ticker (a periodic callback the
// scheduler's timer runs on the event thread, so that the runtime needs one thread of its
// own, not two; its bookkeeping is Ticker.h's, the same on every system), the disposition of
// SIGPIPE (ignored, so that a broken pipe is an EPIPE write error) and the wake-up of the main
// thread out of a blocking system call.
//
// No runtime code ever runs inside an asynchronous signal handler: SIGINT and SIGQUIT are
// blocked in every thread and taken with sigwait by the event thread, which calls the
// handlers as ordinary code. The only asynchronous handler is the empty one of the wake-up
// signal, installed without SA_RESTART so that a read blocked on the main thread returns
// with EINTR, and with SA_ONSTACK (with segmented task stacks it must not land on a task's
// small segment: SplitStack.h).
//
// Invariants:
//  - initSignals() runs on the main thread before any other thread exists and starts the
//    event thread at once, so every later thread inherits the blocked mask and only the
//    event thread ever takes SIGINT or SIGQUIT; an interrupt never waits, blocked, for a
//    thread that is not there yet. Until a handler is registered, the event thread gives
//    an interrupt the system's default action. Without the event thread (the system refused
//    it), SIGINT and SIGQUIT stay unblocked on the main thread and get that action there.
//  - A console signal the process started with ignored stays ignored: it is never blocked
//    or waited for, and no handler ever sees it.
//  - Handlers run on the event thread only, one event at a time, the most recently
//    registered first, until one reports the event as handled. An event that no handler
//    handles gets the action the process started with (normally termination by the signal).
//  - The ticker runs on the event thread only, between console events; a tick and an event
//    never run at the same time.
//  - The event thread runs on the processor that started it (at start-up, the main
//    thread's) and stays there: asleep nearly all the time, it costs the run a switch on
//    that processor, not a wake-up of another one, when it starts and when the process ends.
// Locking: the handler list has its lock (ConsoleHandlers.h) and the ticker its two
// (Ticker.h: one for its settings, one held while a tick runs, taken first); handlers and
// ticks are called without the list's lock, so a handler may register or remove handlers.
// startMu_ (Signals.cpp) is held only while the event thread starts, never together with
// another of these.
#pragma once

#include <cstdint>

#include "runtime/platform/ConsoleHandlers.h"
#include "runtime/platform/Ticker.h"

namespace rt::platform {

// (ConsoleEvent, ConsoleHandler and DumpHandler: ConsoleHandlers.h; Ticker: Ticker.h.)

// On the main thread, before any other thread exists: the signal mask and dispositions,
// and the event thread. Idempotent.
void initSignals();

// Starts the event thread if it is not running yet. False when the system refuses the
// thread; the console signals then keep the system's default actions on the calling thread.
bool startConsoleEvents();

// Registers a handler in front of the others. Starts the event thread if needed. False when
// the system refuses (no thread) or the handler table is full.
bool addConsoleHandler(ConsoleHandler handler);

// Removes a registered handler. False when it was not registered.
bool removeConsoleHandler(ConsoleHandler handler);

// SIGUSR2 asks for a task dump (on Windows, which has no such signal: setting the named
// event "qsortt-dump-<process id>" in the session's namespace): `handler` runs on the
// event thread for each request (null: requests are dropped). The request is never the
// system's default action (termination).
void setDumpHandler(DumpHandler handler);

// Makes the main thread's current or next blocking system call return with EINTR, and keeps
// doing so every few milliseconds until stopWakingMainThread(): a wake-up sent just before
// the main thread enters its read would otherwise be lost. Called from a console handler.
void wakeMainThread();
void stopWakingMainThread();

// The ticker: `tick(context)` every `intervalNs` nanoseconds on the event thread (started
// if needed; false when the system refuses it). A tick that returns false pauses the
// ticker until resumeTicker(). stopTicker() ends it; with `waitForTick`, a tick in
// progress has returned when it does (not when called from a tick).
bool startTicker(std::int64_t intervalNs, Ticker tick, void* context);
void resumeTicker();
void stopTicker(bool waitForTick);

// True on the thread that called initSignals().
bool onMainThread();

}  // namespace rt::platform
