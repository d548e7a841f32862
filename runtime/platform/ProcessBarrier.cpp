// ProcessBarrier: the system's membarrier, registered once; see ProcessBarrier.h.
#include "runtime/platform/ProcessBarrier.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace rt::platform {

namespace {

long membarrier(int command) { return syscall(SYS_membarrier, command, 0, 0); }

}  // namespace

bool enableProcessBarrier() {
  // A function-local static, so the query and the registration run once, even under concurrent
  // first calls, and later calls return the cached result.
  static bool enabled = [] {
    const long offered = membarrier(MEMBARRIER_CMD_QUERY);
    // A negative result means the call itself is not offered; the private expedited bit must be
    // set before registering.
    if (offered < 0 || (offered & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
    return membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
  }();
  return enabled;
}

bool processBarrier() { return membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0; }

}  // namespace rt::platform
