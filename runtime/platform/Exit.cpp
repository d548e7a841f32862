/*
 * Ends the process with _exit after writing the fault-injection counts; exitProcess also flushes
 * all stdio streams.
 */
#include "runtime/platform/Exit.h"

#include <unistd.h>

#include <cstdio>

#include "runtime/platform/FaultInjection.h"

namespace rt::platform {

void exitProcess(int status) {
  writeFaultCounts();
  std::fflush(nullptr);
  _exit(status);
}

void exitAtOnce(int status) {
  writeFaultCounts();
  _exit(status);
}

}  // namespace rt::platform
