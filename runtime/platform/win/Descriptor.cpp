// Descriptor, on Windows: msvcrt's _read and _write, with the descriptor in binary mode
// (_setmode(_O_BINARY), once per descriptor: the streams do their own CR LF), msvcrt's error
// texts, and the wake-up of a blocked read (WindowsWake.h). Windows has no SIGPIPE: a write
// to a pipe without a reader fails with EPIPE by itself.
#include "runtime/platform/Descriptor.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "runtime/platform/FaultInjection.h"
#include "runtime/platform/win/WindowsWake.h"

namespace rt::platform {

namespace {

constexpr DWORD kPipePollMs = 5;  // how often a reader waiting for a pipe looks again

// The standard descriptors are put in binary mode on first use; others are opened so.
void ensureBinary(int fd) {
  static std::atomic<unsigned> done{0};
  if (fd < 0 || fd > 2) return;
  const unsigned bit = 1u << fd;
  if ((done.load(std::memory_order_acquire) & bit) != 0) return;
  _setmode(fd, _O_BINARY);
  done.fetch_or(bit, std::memory_order_release);
}

// For a pipe: waits until it has data (or is broken: the read then says so). False when
// a wake-up was asked first.
bool waitForPipeData(HANDLE pipe) {
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available > 0)
      return true;
    if (win::wakeAsked()) return false;
    WaitForSingleObject(win::wakeEvent(), kPipePollMs);
  }
}

}  // namespace

ssize_t readSome(int fd, void* buf, std::size_t len) {
  const InjectedFault fault = nextCall(FaultSite::Read);
  if (fault.error != 0) return -fault.error;
  ensureBinary(fd);
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_PIPE &&
      !waitForPipeData(handle))
    return -EINTR;
  if (len > INT_MAX) len = INT_MAX;
  const int n = _read(fd, buf, static_cast<unsigned>(fault.short_ ? shortLength(len) : len));
  if (n >= 0) return n;
  const int error = errno;
  // A console read that the wake-up cancelled.
  if (win::wakeAsked() && GetLastError() == ERROR_OPERATION_ABORTED) return -EINTR;
  return -error;
}

WriteResult writeAll(int fd, const void* buf, std::size_t len) {
  WriteResult r;
  ensureBinary(fd);
  const char* p = static_cast<const char*>(buf);
  while (r.written < len) {
    std::size_t ask = len - r.written;
    if (ask > INT_MAX) ask = INT_MAX;
    const InjectedFault fault = nextCall(FaultSite::Write);
    if (fault.short_) ask = shortLength(ask);
    const int n = fault.error != 0 ? (errno = fault.error, -1)
                                   : _write(fd, p + r.written, static_cast<unsigned>(ask));
    if (n < 0) {
      r.error = errno;
      return r;
    }
    if (n == 0) {  // no progress: the device refuses the data
      r.error = EIO;
      return r;
    }
    r.written += static_cast<std::size_t>(n);
  }
  return r;
}

void ignoreBrokenPipeSignal() {}

std::string errorText(int errnoValue) {
  char buf[256];
  if (strerror_s(buf, sizeof buf, errnoValue) != 0) return "Unknown error";
  return buf;
}

}  // namespace rt::platform
