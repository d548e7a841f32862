// StuckExit, on Windows: no look at the descriptor. An anonymous pipe tells its writer
// nothing about the room left in it, so a write that would wait cannot be told from one
// that would not; once armed (a second console interrupt while the run is ending), the
// process ends at once, as it did before the POSIX build looked at its output.
#include "runtime/platform/StuckExit.h"

#include <atomic>

#include "runtime/platform/Exit.h"

namespace rt::platform {

namespace {

std::atomic<bool> gArmed{false};

}  // namespace

void endAtOnceWhenOutputStalls(int status) {
  gArmed.store(true, std::memory_order_release);
  exitAtOnce(status);
}

bool outputStallEndArmed() {
  return gArmed.load(std::memory_order_acquire);
}

void checkOutputStall(int) {}

}  // namespace rt::platform
