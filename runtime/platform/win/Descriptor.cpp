// Descriptor, on Windows: msvcrt's _read and _write, with the descriptor in binary mode
// (_setmode(_O_BINARY), once per descriptor: the streams do their own CR LF), msvcrt's error
// texts, and the wake-up of a blocked read (WindowsWake.h). Windows has no SIGPIPE: a write
// to a pipe without a reader fails, but msvcrt names the system's error for it EINVAL
// (ERROR_NO_DATA, "the pipe is being closed"; under Wine ERROR_PIPE_NOT_CONNECTED), so
// writeAll names it EPIPE, as the streams expect of a pipe whose reader has gone.
//
// Locking: the reader's state is used by one caller at a time (the stream lock) and by its
// thread only between the start and done events.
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

// The standard descriptors are put in binary mode on first use; others are opened so.
void ensureBinary(int fd) {
  static std::atomic<unsigned> done{0};
  if (fd < 0 || fd > 2) return;
  const unsigned bit = 1u << fd;
  if ((done.load(std::memory_order_acquire) & bit) != 0) return;
  _setmode(fd, _O_BINARY);
  done.fetch_or(bit, std::memory_order_release);
}

// Reads of pipes and devices go through a reader thread, which the caller waits for
// together with the wake-up event: Windows cannot interrupt a blocked read of a pipe (and
// Wine cannot cancel one), so a woken caller returns with EINTR and leaves the read in
// progress; what it brings is handed to the next read of the same descriptor. Disk files
// never block and are read directly.
class Reader {
 public:
  // The bytes read (0 at end of input), -errno, or -EINTR when woken first.
  ssize_t read(int fd, void* buf, std::size_t len) {
    if (!started_) {
      start_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
      done_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      HANDLE thread = start_ && done_ ? CreateThread(nullptr, 64 * 1024, &Reader::main, this, 0, nullptr)
                                      : nullptr;
      if (thread == nullptr) return direct(fd, buf, len);
      CloseHandle(thread);
      started_ = true;
    }
    if (busy_ && fd_ != fd) return direct(fd, buf, len);  // (one descriptor at a time)
    if (!busy_ && offset_ == count_) {
      fd_ = fd;
      asked_ = len < sizeof buffer_ ? len : sizeof buffer_;
      busy_ = true;
      ResetEvent(done_);
      SetEvent(start_);
    }
    if (busy_) {
      HANDLE waits[2] = {done_, win::wakeEvent()};
      if (win::wakeAsked()) return -EINTR;
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) return -EINTR;
      busy_ = false;
      if (result_ <= 0) return result_;
      offset_ = 0;
      count_ = static_cast<std::size_t>(result_);
    }
    std::size_t n = count_ - offset_;
    if (n > len) n = len;
    std::memcpy(buf, buffer_ + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }

 private:
  static ssize_t direct(int fd, void* buf, std::size_t len) {
    const int n = _read(fd, buf, static_cast<unsigned>(len));
    return n >= 0 ? n : -errno;
  }

  static DWORD WINAPI main(void* self) {
    auto* r = static_cast<Reader*>(self);
    for (;;) {
      WaitForSingleObject(r->start_, INFINITE);
      const int n = _read(r->fd_, r->buffer_, static_cast<unsigned>(r->asked_));
      r->result_ = n >= 0 ? n : -errno;
      SetEvent(r->done_);
    }
  }

  bool started_ = false;
  bool busy_ = false;  // a read is in progress on the reader thread
  int fd_ = -1;
  std::size_t asked_ = 0;
  ssize_t result_ = 0;
  std::size_t offset_ = 0, count_ = 0;  // bytes read and not yet handed out
  HANDLE start_ = nullptr, done_ = nullptr;
  char buffer_[64 * 1024];
};

}  // namespace

ssize_t readSome(int fd, void* buf, std::size_t len) {
  const InjectedFault fault = nextCall(FaultSite::Read);
  if (fault.error != 0) return -fault.error;
  ensureBinary(fd);
  if (len > INT_MAX) len = INT_MAX;
  if (fault.short_) len = shortLength(len);
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_DISK) {
    // The console streams read from one task at a time (the stream lock).
    static Reader* reader = new Reader();
    return reader->read(fd, buf, len);
  }
  const int n = _read(fd, buf, static_cast<unsigned>(len));
  return n >= 0 ? n : -errno;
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
    if (fault.error != 0) {
      r.error = fault.error;
      return r;
    }
    const int n = _write(fd, p + r.written, static_cast<unsigned>(ask));
    if (n < 0) {
      r.error = errno;
      const DWORD systemError = GetLastError();
      if (systemError == ERROR_NO_DATA || systemError == ERROR_BROKEN_PIPE ||
          systemError == ERROR_PIPE_NOT_CONNECTED)
        r.error = EPIPE;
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
