#include "runtime/platform/Exit.h"

#include <unistd.h>

#include <cstdio>

namespace rt::platform {

void exitProcess(int status) {
  std::fflush(nullptr);
  _exit(status);
}

void exitAtOnce(int status) {
  _exit(status);
}

}  // namespace rt::platform
