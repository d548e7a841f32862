// Error lines: the program's name and the one-line messages written to standard error.
//
// Owns: `prog_name` (set once by setProgName at start-up, before option processing, and
// read-only afterwards) and the error-line writer `errorBelch`, which goes straight to
// descriptor 2 (the C library's standard error, unbuffered), never through the program's
// stderr stream; the one-byte-per-character rule of report texts (reportBytes). Also the
// internal-error stop `internalError`.
//
// Invariants: an error line is written with a single write, so lines from different
// threads do not mix inside a line; a signal that interrupts it never cuts it short (the
// write is tried again). A failure to write is ignored.
// Locking: none of its own; prog_name is written before any other thread exists.
#pragma once

#include <cstdarg>
#include <optional>
#include <string>

#include "runtime/base/Text.h"

namespace rt {

// Derives the program's name from argv[0]: the part after the last '/' or '\' found
// scanning from the end down to index 1 (index 0 is never examined).
void setProgName(const char* argv0);
std::string deriveProgName(const std::string& argv0);

// The program's name, or nullopt while it has not been set.
const std::optional<std::string>& progName();

// The bytes written for a report text: one per character, its low 8 bits, up to (not
// including) the first character whose low 8 bits are zero.
std::string reportBytes(const Text& text);

// One error line: "<prog_name>: " (omitted while unset), the formatted text, "\n".
void errorBelch(const char* format, ...) __attribute__((format(printf, 1, 2)));
void verrorBelch(const char* format, va_list args);

// Writes a raw text to standard error through the C library, without the name prefix.
void writeStderrRaw(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A line about the run that the internal-error stop adds to its report (empty: none), e.g.
// the seed of a shaken schedule, so that the run can be replayed.
void setRunNote(std::string note);

// The internal-error stop: "internal error: <message>" and two lines naming the version and
// where to report, then abnormal termination. Never returns.
[[noreturn]] void internalError(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace rt
