#include "runtime/platform/Descriptor.h"

#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>

#include "runtime/platform/FaultInjection.h"
#include "runtime/platform/StuckExit.h"

namespace rt::platform {

ssize_t readSome(int fd, void* buf, std::size_t len) {
  const InjectedFault fault = nextCall(FaultSite::Read);
  if (fault.error != 0) return -fault.error;
  ssize_t n = ::read(fd, buf, fault.short_ ? shortLength(len) : len);
  return n < 0 ? -errno : n;
}

WriteResult writeAll(int fd, const void* buf, std::size_t len) {
  WriteResult r;
  const char* p = static_cast<const char*>(buf);
  while (r.written < len) {
    std::size_t ask = len - r.written;
    checkOutputStall(fd);
    const InjectedFault fault = nextCall(FaultSite::Write);
    if (fault.short_) ask = shortLength(ask);
    ssize_t n = fault.error != 0 ? (errno = fault.error, -1) : ::write(fd, p + r.written, ask);
    if (n < 0) {
      r.error = errno;
      if (r.error == EINTR) checkOutputStall(fd);
      return r;
    }
    // A zero-byte write of a non-empty range makes no progress and would spin; treat
    // it as the device refusing the data.
    if (n == 0) {
      r.error = EIO;
      return r;
    }
    r.written += static_cast<std::size_t>(n);
  }
  return r;
}

void ignoreBrokenPipeSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

std::string errorText(int errnoValue) {
  char buf[256];
  // The GNU strerror_r returns the text (possibly a static string, not buf); the XSI
  // one fills buf and returns 0. Handle both so the code builds on either C library.
  auto result = ::strerror_r(errnoValue, buf, sizeof buf);
  if constexpr (std::is_same_v<decltype(result), char*>) {
    return result ? std::string(result) : std::string();
  } else {
    return result == 0 ? std::string(buf) : "Unknown error " + std::to_string(errnoValue);
  }
}

}  // namespace rt::platform
