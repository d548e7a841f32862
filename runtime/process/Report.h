// Failure reports: what the user sees on standard error when something goes wrong.
//
// Owns: the default report of a failure that nothing handles (`uncaughtExceptionHandler`),
// the report of a failure that ends a forked task, and the runtime's own reports (stack
// overflow, heap exhausted, allocation failure of the runtime's tables) with their exact
// texts. Error lines go through errorBelch (runtime/base/ErrorLine.h), the runtime's reports
// straight to the C library's standard error; neither touches the program's stderr stream.
//
// Invariants: a report never throws and never fails the run: a failure to write it (standard
// error closed or broken) is ignored. A report text is written as one byte per character
// (the low 8 bits), ending at the first character whose low 8 bits are zero, and is never
// read as a format.
// Locking: none of its own; the flush of stdout takes the stream's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/base/ErrorLine.h"
#include "runtime/base/Failure.h"
#include "runtime/base/Text.h"

namespace rt {

// The error line for memory the operating system refuses.
inline constexpr const char* kOutOfMemoryText = "out of memory";

// Flushes the program's stdout stream; a failure of the flush is discarded.
void flushStdoutDiscarding();

// The report operation for failures that nothing else handles: flushes stdout (discarding
// a failure of the flush), then writes the failure's report text as one error line.
void uncaughtExceptionHandler(const Failure& failure);

// Reports a failure that ended a forked task: the stack-overflow report for StackOverflow,
// the default report for anything else. Installed as the scheduler's forked-task reporter.
void reportForkedFailure(const Failure& failure);

// "Stack space overflow: current size <max> bytes." and the advice line.
void reportStackOverflow(std::uint64_t maxStackBytes);

// "Heap exhausted;", the maximum in bytes and MB, and the advice line.
void reportHeapExhausted(std::uint64_t maxHeapBytes);

// "malloc: failed on request for <bytes> bytes; message: <purpose>".
void reportAllocationFailure(std::size_t bytes, const char* purpose);

}  // namespace rt
