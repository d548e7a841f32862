// Exit statuses: the table of how a run ends, in one place.
//
// Owns: the status of every way out of the process. The process shell chooses among them
// for the main task's outcome and its failures; the heap accounting's ends, which can
// happen on any thread, use them too.
#pragma once

namespace rt {

enum ExitStatus : int {
  kExitSuccess = 0,
  kExitFailure = 1,        // a failure was reported, or the system refused memory
  kExitStackOverflow = 2,  // of the main task
  kExitHeapExhausted = 251,
  kExitInterrupted = 252,
  kExitRuntimeTablesFailed = 254,
};

}  // namespace rt
