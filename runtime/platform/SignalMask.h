// Signal mask: which signals the runtime's threads keep blocked, and the signal numbers the
// runtime keeps for itself.
//
// Owns: the record of the console signals (SIGINT, SIGQUIT) the process started with
// ignored, and the mask every runtime thread keeps: the console signals the event thread
// takes (less those ignored at start), the task dump request (SIGUSR2) and the event
// thread's own wake-up signal. Signals builds the event thread on it; Thread gives the mask
// to every thread it starts, whichever thread starts it.
//
// Invariants: recordConsoleSignalsAtStart() runs once, on the main thread, before any other
// thread exists; the sets are read-only afterwards.
// Locking: none; written before any other thread exists.
#pragma once

#include <signal.h>

namespace rt::platform {

inline constexpr int kWakeSignal = SIGUSR1;  // interrupts the main thread's system call
inline constexpr int kDumpSignal = SIGUSR2;  // asks for a task dump (the user's)

// Makes the event thread look at its state: a real-time signal, so that SIGUSR2 stays the
// user's. SIGRTMIN is above the ones the C library keeps for itself (its threads' cancel
// and set-id signals), and nothing here or in the libraries we link uses SIGRTMIN + 3.
int eventThreadSignal();

// Notes which console signals the process started with ignored. On the main thread, before
// any other thread exists.
void recordConsoleSignalsAtStart();

// True when the process started with `sig` (SIGINT or SIGQUIT) ignored.
bool ignoredAtStart(int sig);

// The console signals the event thread takes: SIGINT and SIGQUIT, less those the process
// started with ignored (a background job of a non-interactive shell ignores SIGINT). Those
// stay ignored: never blocked, never waited for, so the system discards them as they come.
sigset_t consoleSignals();

// What every runtime thread keeps blocked: the console signals, the dump request and the
// event thread's own.
sigset_t blockedEverywhere();

// For a thread the runtime starts: the signal mask every runtime thread keeps.
void useRuntimeThreadSignalMask();

}  // namespace rt::platform
