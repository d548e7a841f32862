// The process's code pages on Windows: the variables when set (tests pin the pages with
// them, as on POSIX), else the console's input code page (GetConsoleCP: 0 when the process
// has no console) and the ANSI code page (GetACP).
#include <windows.h>

#include <clocale>
#include <cstdlib>

#include "runtime/platform/CodePage.h"

namespace rt::platform {

namespace {

std::optional<unsigned> fromVariable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? parseCodePageNumber(value) : std::nullopt;
}

}  // namespace

unsigned consoleInputCodePage() {
  if (auto n = fromVariable(kConsoleCodePageVar)) return *n;
  return GetConsoleCP();
}

unsigned ansiCodePage() {
  if (auto n = fromVariable(kAnsiCodePageVar)) return *n;
  return GetACP();
}

void settleLocaleCodeset() {
  std::setlocale(LC_CTYPE, "");
}

}  // namespace rt::platform
