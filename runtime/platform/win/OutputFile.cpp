// OutputFile, on Windows: msvcrt's _open, in binary mode and not inherited by children.
#include "runtime/platform/OutputFile.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>

#include "runtime/platform/FaultInjection.h"

namespace rt::platform {

int createOutputFile(const char* path) {
  const InjectedFault fault = nextCall(FaultSite::Open);
  if (fault.error != 0) {
    errno = fault.error;
    return -1;
  }
  int fd = _open(path, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
  if (fd >= 0 && fd <= 2) {
    // Keep the file off the standard descriptors, which were closed at start.
    int high = _dup(fd);
    while (high >= 0 && high <= 2) high = _dup(fd);  // (leaks at most two descriptors)
    _close(fd);
    fd = high;
  }
  return fd;
}

bool writeFully(int fd, std::string_view data) {
  while (!data.empty()) {
    const InjectedFault fault = nextCall(FaultSite::Write);
    std::size_t ask = fault.short_ ? shortLength(data.size()) : data.size();
    if (ask > INT_MAX) ask = INT_MAX;
    const int n = fault.error != 0 ? (errno = fault.error, -1)
                                   : _write(fd, data.data(), static_cast<unsigned>(ask));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void closeOutputFile(int fd) {
  if (fd >= 0) _close(fd);
}

}  // namespace rt::platform
