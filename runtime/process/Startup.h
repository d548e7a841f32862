// Start-up, shut-down and the top-level failure handling.
//
// Owns: the order of start-up (runtimeMain), the frame around the program's entry action
// (runMainIO), what happens to a failure that escapes it (topLevelHandler), the runtime
// state, the two console handlers (the runtime's default one and the program's), and the
// one way out of a run (shutdownAndExit).
//
// Invariants:
//  - The runtime state only moves forward: Running, Interrupting, ShuttingDown.
//  - Every exit of a run goes through shutdownAndExit or, for the ends that must work from
//    any thread and lock state (heap exhausted, out of memory, a second interrupt during
//    start-up, an exit stuck on output after a second interrupt: platform/StuckExit.h),
//    straight through platform::exitProcess or exitAtOnce; none runs a static destructor.
//  - Once the run is ending, no interrupt changes what it writes or its status: every write
//    of the exit is tried again after a signal, and a second interrupt can only cut short
//    an exit that waits on output nothing takes.
//  - stdout is flushed, then stderr, before every exit of the main task, and before every
//    report; a failure of the final flush of stdout in runMainIO is handled like any other
//    failure of the main task, the other flushes discard theirs.
// Locking: the runtime state is one atomic; everything else is written on the main thread
// before the scheduler starts and read-only afterwards.
#pragma once

#include <exception>

#include "runtime/base/ExitStatus.h"
#include "runtime/base/Failure.h"

namespace rt {

using EntryAction = void (*)();

enum class RuntimeState { Running, Interrupting, ShuttingDown };
RuntimeState runtimeState();

// Called by the process entry point. Never returns.
[[noreturn]] void runtimeMain(int argc, char** argv, EntryAction entry);

// The action of the main task: installs the program's console handler, runs `main`, flushes
// stdout and stderr. A failure in any of these goes to topLevelHandler.
void runMainIO(EntryAction main);

// Handles a failure that escaped `main`, masked: reports it and ends the process with its
// status. A failure raised while handling replaces the first one. Never returns.
[[noreturn]] void topLevelHandler(std::exception_ptr failure);

// Flushes stdout, then stderr; a failure of either flush is discarded.
void flushStandardStreams();

// Shut-down (stop every task, remove the default console handler, statistics), then the
// exit with `status`. Never returns.
[[noreturn]] void shutdownAndExit(int status);

namespace detail {
// For the scenario program: runs on the main thread after the console handlers are in place
// and just before the main task starts.
void setBeforeMainTaskHookForTests(void (*hook)());
}  // namespace detail

}  // namespace rt
