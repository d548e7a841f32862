#include "runtime/platform/OutputFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/platform/FaultInjection.h"
#include "runtime/platform/StuckExit.h"

namespace rt::platform {

int createOutputFile(const char* path) {
  int fd;
  do {
    const InjectedFault fault = nextCall(FaultSite::Open);
    fd = fault.error != 0 ? (errno = fault.error, -1)
                          : ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 && fd <= 2) {
    // Descriptors 0-2 were closed when the process started. Keep the file off them, so
    // that what the program writes to its standard streams never lands in it.
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    fd = high;
  }
  return fd;
}

bool writeFully(int fd, std::string_view data) {
  while (!data.empty()) {
    checkOutputStall(fd);  // also after an interrupted write: the loop comes back here
    const InjectedFault fault = nextCall(FaultSite::Write);
    const std::size_t ask = fault.short_ ? shortLength(data.size()) : data.size();
    ssize_t n = fault.error != 0 ? (errno = fault.error, -1) : ::write(fd, data.data(), ask);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void closeOutputFile(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace rt::platform
