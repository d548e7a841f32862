// Descriptor: raw reads and writes of a file descriptor for the console streams.
//
// Owns: the read(2)/write(2) calls, their EINTR policy, the C library's error texts, and
// the process-wide choice to ignore SIGPIPE.
//
// Invariants:
//  - readSome() performs exactly one read(2) and reports EINTR to its caller, which decides
//    whether an interrupt is pending before it tries again;
//  - writeAll() continues after partial writes until every byte is written, an error stops
//    it or a signal interrupts it (EINTR), and always reports how many bytes got through.
//    Like a read, an interrupted write goes back to its caller, which lets a pending
//    console interrupt strike before it tries again: a write blocked on a pipe that nobody
//    reads must not hold an interrupt off for as long as the pipe stays full. Before each
//    write and after an interrupted one it lets a stuck exit end the process (StuckExit.h);
//  - once ignoreBrokenPipeSignal() has run, a write to a pipe without a reader fails with
//    EPIPE instead of killing the process.
// Locking: none; callers serialise access to a descriptor (the stream lock).
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <string>

namespace rt::platform {

// One read of up to `len` bytes: the count read (0 at end of input) or -errno.
ssize_t readSome(int fd, void* buf, std::size_t len);

struct WriteResult {
  std::size_t written = 0;  // bytes that reached the descriptor
  int error = 0;            // errno of the write that failed (EINTR: interrupted), 0 when all
                            // were written
};

// Writes all `len` bytes, continuing after partial writes; stops at an error, EINTR included.
WriteResult writeAll(int fd, const void* buf, std::size_t len);

// Ignores SIGPIPE for the whole process; idempotent and safe from any thread.
void ignoreBrokenPipeSignal();

// The C library's text for an error number, e.g. "Broken pipe".
std::string errorText(int errnoValue);

}  // namespace rt::platform
