/*
 * Formats and writes the runtime's standard-error lines. vformat renders printf-style text,
 * errorBelch prefixes the stored program name and writes each line in one call, and internalError
 * adds its report lines before aborting. The program name and the run note live in heap objects
 * that every error path reads.
 */
#include "runtime/base/ErrorLine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/platform/OutputFile.h"

namespace rt {

namespace {

constexpr int kStandardError = 2;

std::string& runNote() {
  // Never destroyed, so error lines can still be written during static destruction at exit.
  static auto* note = new std::string();
  return *note;
}

std::optional<std::string>& progNameStorage() {
  static auto* name = new std::optional<std::string>();
  return *name;
}

std::string vformat(const char* format, va_list args) {
  va_list copy;
  // The list is copied because the first vsnprintf consumes it, and the second call needs the
  // original again.
  va_copy(copy, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  // A 600-character result gives n = 600, too long for `small`, so it is formatted again into a
  // 601-byte buffer.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::vector<char> big(static_cast<size_t>(n) + 1);
  std::vsnprintf(big.data(), big.size(), format, args);
  return std::string(big.data(), static_cast<size_t>(n));
}

// Whole whatever signal comes: an interrupted write is tried again, never dropped. A
// descriptor that refuses the bytes (closed, broken) loses them, and nothing else changes.
void writeAll(const std::string& line) {
  platform::writeFully(kStandardError, line);
}

}  // namespace

std::string deriveProgName(const std::string& s) {
  size_t n = s.size();
  if (n >= 2) {
    // "a/b" stops at index 1 and yields "b"; "/a" never examines index 0, so it is returned
    // unchanged.
    for (size_t i = n - 1; i >= 1; --i) {
      if (s[i] == '/' || s[i] == '\\') return s.substr(i + 1);
    }
  }
  return s;
}

std::string reportBytes(const Text& text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (char32_t c : text) {
    auto byte = static_cast<unsigned char>(c & 0xFF);
    // U+0141 writes byte 0x41, but U+0100 has a zero low byte and ends the text there.
    if (byte == 0) break;
    bytes.push_back(static_cast<char>(byte));
  }
  return bytes;
}

void setRunNote(std::string note) { runNote() = std::move(note); }

void setProgName(const char* argv0) { progNameStorage() = deriveProgName(argv0 ? argv0 : ""); }

const std::optional<std::string>& progName() { return progNameStorage(); }

void verrorBelch(const char* format, va_list args) {
  std::string line;
  if (progName()) {
    line += *progName();
    line += ": ";
  }
  line += vformat(format, args);
  line += '\n';
  writeAll(line);
}

void errorBelch(const char* format, ...) {
  va_list args;
  va_start(args, format);
  verrorBelch(format, args);
  va_end(args);
}

void writeStderrRaw(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  writeAll(text);
}

void internalError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = "internal error: " + vformat(format, args);
  va_end(args);
  errorBelch("%s", message.c_str());
  errorBelch("    (qsortt runtime version %s)", QSORTT_VERSION);
  errorBelch("    Please report this as a bug in the qsortt runtime, with the steps that led to it.");
  // The run note is added only when one has been set, so a run with no note gets no empty
  // parentheses.
  if (!runNote().empty()) errorBelch("    (%s)", runNote().c_str());
  std::abort();
}

}  // namespace rt
