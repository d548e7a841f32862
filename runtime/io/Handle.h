// Console text streams: stdin, stdout and stderr over descriptors 0, 1 and 2.
//
// The three standard streams exist from their first use to the end of the process and
// are never destroyed (workers may still write while the process exits). The C names
// stdin/stdout/stderr are macros of the C library, so the accessors are stdinHandle(),
// stdoutHandle() and stderrHandle().
//
// Every operation raises IOError (runtime/io/IOError.h) on failure, completed with the
// stream, the operation's name and the stream's name as file name. A stream stays usable
// after any failure. Operations must run inside a task when the stream may be contended:
// a task that finds the stream's lock taken waits for it as on a slot, without holding
// its worker.
#pragma once

#include <cstddef>
#include <memory>

#include "runtime/base/CompactText.h"
#include "runtime/base/Text.h"

namespace rt {

class Handle;
class TextCodec;

Handle& stdinHandle();
Handle& stdoutHandle();
Handle& stderrHandle();

// The standard stream on descriptor 0, 1 or 2 if it has been created, else nullptr (for a
// flush at exit, which has nothing to do for a stream never used).
Handle* existingStandardHandle(int fd);

// The next line, without its line end. It is held compactly and counted in the heap
// accounting as it grows: a line has no limit but memory, and -M is that limit.
CompactText hGetLine(Handle& h);
void hPutStr(Handle& h, const Text& text);
void hPutStrLn(Handle& h, const Text& text);
void hPutChar(Handle& h, char32_t c);
void hFlush(Handle& h);

inline CompactText getLine() {
  return hGetLine(stdinHandle());
}
inline void putStrLn(const Text& text) {
  hPutStrLn(stdoutHandle(), text);
}

// ---- stream properties ------------------------------------------------------------------

enum class BufferMode { NoBuffering, LineBuffering, BlockBuffering };
enum class StreamDirection { Read, Write };

// Sizes of each stream's buffers: raw bytes (input not yet decoded, output not yet
// written) and decoded code points. A stream behaves by these sizes, but obtains the
// memory only as its buffers fill (Handle.cpp).
inline constexpr std::size_t kStreamByteBufferSize = 8096;
inline constexpr std::size_t kStreamCharBufferSize = 2048;

const Text& handleName(const Handle& h);  // "<stdin>", "<stdout>", "<stderr>"
int handleDescriptor(const Handle& h);
StreamDirection handleDirection(const Handle& h);
BufferMode handleBufferMode(const Handle& h);

// ---- streams over other descriptors (tests) ------------------------------------------

struct HandleDeleter {
  void operator()(Handle* h) const;
};
using HandlePtr = std::unique_ptr<Handle, HandleDeleter>;

// A stream with the given properties over `fd`, which the caller keeps open for the
// stream's lifetime and closes afterwards. `codec` must outlive the stream.
HandlePtr makeHandleForTesting(const Text& name, int fd, StreamDirection direction, BufferMode mode,
                               const TextCodec& codec);

}  // namespace rt
