// The process's code pages on POSIX: the variables, else the codeset of the C library's
// locale (CodePage.h). The Windows twin asks the console (win/ProcessCodePage.cpp).
#include <langinfo.h>

#include <cstdlib>

#include "runtime/platform/CodePage.h"

namespace rt::platform {

namespace {

const char* currentCodeset() {
  const char* codeset = nl_langinfo(CODESET);
  return (codeset != nullptr && codeset[0] != '\0') ? codeset : nullptr;
}

}  // namespace

unsigned consoleInputCodePage() {
  return consoleCodePageFrom(std::getenv(kConsoleCodePageVar), currentCodeset());
}

unsigned ansiCodePage() {
  return ansiCodePageFrom(std::getenv(kAnsiCodePageVar), currentCodeset());
}

}  // namespace rt::platform
