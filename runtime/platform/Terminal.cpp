/*
 * Reports whether a descriptor is a terminal, through isatty.
 */
#include "runtime/platform/Terminal.h"

#include <unistd.h>

namespace rt::platform {

bool isConsole(int fd) {
  return ::isatty(fd) == 1;
}

}  // namespace rt::platform
