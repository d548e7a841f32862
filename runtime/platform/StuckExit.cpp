#include "runtime/platform/StuckExit.h"

#include <poll.h>

#include <atomic>
#include <cerrno>

#include "runtime/platform/Exit.h"

namespace rt::platform {

namespace {

std::atomic<int> gStallStatus{-1};  // -1: not armed

}  // namespace

void endAtOnceWhenOutputStalls(int status) {
  int unarmed = -1;
  gStallStatus.compare_exchange_strong(unarmed, status);
}

bool outputStallEndArmed() {
  return gStallStatus.load(std::memory_order_acquire) >= 0;
}

void checkOutputStall(int fd) {
  const int status = gStallStatus.load(std::memory_order_acquire);
  if (status < 0) return;
  // No time-out: is there room for a byte now? An error or a hang-up is not a stall (the
  // write fails at once and the writer goes on to its error path).
  pollfd p{fd, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) exitAtOnce(status);
}

}  // namespace rt::platform
