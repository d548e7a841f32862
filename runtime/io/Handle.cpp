// Console text streams: buffering, line ends, encoding and the stream lock.
//
// Owns: the three standard streams and every stream's buffers and descriptor I/O.
//
// A stream reads or writes, never both. Reading: bytes come from the descriptor into the
// byte buffer, are decoded into the character buffer, and hGetLine takes characters
// from there. Writing: a write is cut into chunks of at most kChunkLimit characters
// (a line end counts as two, CR and LF), and in LineBuffering mode also after each line
// end; each chunk is one hand-over to the stream ("commitBuffer"): it is encoded into the
// byte buffer, and the byte buffer goes to the descriptor when the mode asks for it.
//
// Storage: kStreamByteBufferSize and kStreamCharBufferSize are the buffers' sizes as far as
// anyone can observe (how much a read asks for, when a write is handed over), but a stream
// obtains their memory only as it needs it: every fresh page a process touches costs a page
// fault, and most streams carry a line or two. The character buffer and a writing stream's
// byte buffer start at a few hundred bytes and double up to their full size when more has
// to fit; a reading stream's byte buffer is allocated whole (a read offers it all to the
// descriptor), but only at the first read. All of it is counted in the heap accounting.
//
// Invariants:
//  - reading: bytes [rStart_, rEnd_) of bytes_ are read but not yet decoded, characters
//    [cStart_, cEnd_) of chars_ decoded but not yet returned; everything before them has
//    been consumed; bytes_ is either unallocated (nothing read yet) or full size;
//  - writing: bytes [0, wEnd_) of bytes_ are encoded but not yet written; the character
//    buffer is scratch space of the chunk being committed;
//  - a buffer's capacity never exceeds its full size, and the decisions about reads and
//    hand-overs use the full sizes only, never the capacity allocated so far;
//  - bytes are removed from a buffer only once they reached the descriptor or were
//    decoded, so a failed write or decode loses nothing that could still go through;
//  - every descriptor call runs inside blockingCall, so the worker is free meanwhile.
// Locking: lock_ (a slot-based lock, FIFO, task-aware) guards every buffer field. It is
// taken once per read, once per chunk of a write and once per flush, and never held while
// waiting for anything but the descriptor. The immutable fields (name, descriptor,
// direction, mode, codec) need no lock.
#include "runtime/io/Handle.h"

#include "runtime/base/HeapAccounting.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>

#include "runtime/io/Encoding.h"
#include "runtime/io/IOError.h"
#include "runtime/sched/Scheduler.h"
#include "runtime/sched/Slot.h"
#include "runtime/platform/Descriptor.h"
#include "runtime/platform/Mutex.h"
#include "runtime/platform/Terminal.h"

namespace rt {

namespace {

// The most characters one hand-over of a write collects; the character buffer keeps its
// last place free so that a CR LF pair never needs to be split.
constexpr std::size_t kChunkLimit = kStreamCharBufferSize - 1;

// Operation names that complete a failure's location.
constexpr const char32_t* kOpGetLine = U"hGetLine";
constexpr const char32_t* kOpPutStr = U"hPutStr";
constexpr const char32_t* kOpCommit = U"commitBuffer";
constexpr const char32_t* kOpPutChar = U"hPutChar";
constexpr const char32_t* kOpFlush = U"hFlush";

// Descriptions of the stream's own failures.
constexpr const char32_t* kNotReadable = U"handle is not open for reading";
constexpr const char32_t* kNotWritable = U"handle is not open for writing";
constexpr const char32_t* kTruncatedInput = U"invalid byte sequence for this encoding";

// A lock that tasks wait for like for a slot: the slot is full while the lock is free;
// taking the value locks, putting it back unlocks. Waiters queue first come, first
// served, and a waiting task holds no worker.
class CAPABILITY("mutex") StreamLock {
 public:
  StreamLock() : token_(newFullSlot<char>(0)) {}
  void lock() ACQUIRE() { (void)takeSlot(token_); }
  // The put never waits (only the holder puts, into an empty slot); masked, so a failure
  // sent to the holder cannot strike between releasing and returning and lose the lock.
  void unlock() RELEASE() {
    MaskGuard mask;
    putSlot(token_, char(0));
  }

 private:
  Slot<char> token_;
};

class SCOPED_CAPABILITY LockHold {
 public:
  explicit LockHold(StreamLock& l) ACQUIRE(l) : l_(l) { l_.lock(); }
  ~LockHold() RELEASE() { l_.unlock(); }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;

 private:
  StreamLock& l_;
};

// The memory of one stream buffer of at most kFull items: none until first needed, then
// kInitial items, doubling (the last step capped at kFull) whenever more must fit. Counted
// in the heap accounting while held, so a growth briefly counts the old and the new block.
template <class T, std::size_t kFull, std::size_t kInitial>
class BufferStorage {
  static_assert(kInitial > 0 && kInitial <= kFull);

 public:
  BufferStorage() = default;
  ~BufferStorage() { heapRelease(data_, capacity_ * sizeof(T)); }
  BufferStorage(const BufferStorage&) = delete;
  BufferStorage& operator=(const BufferStorage&) = delete;

  T* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }

  // Makes room for at least min(need, kFull) items, keeping the first `keep` of them.
  void reserve(std::size_t need, std::size_t keep) {
    if (need <= capacity_ || capacity_ == kFull) return;
    std::size_t capacity = capacity_ == 0 ? kInitial : capacity_;
    while (capacity < need && capacity < kFull) capacity *= 2;
    capacity = std::min(capacity, kFull);
    T* data = static_cast<T*>(heapAllocate(capacity * sizeof(T)));
    if (keep > 0) std::memcpy(data, data_, keep * sizeof(T));
    heapRelease(data_, capacity_ * sizeof(T));
    data_ = data;
    capacity_ = capacity;
  }

 private:
  T* data_ = nullptr;
  std::size_t capacity_ = 0;
};

// First sizes: room for the usual line of a prompt or a result (a few hundred bytes each)
// without growing.
constexpr std::size_t kInitialByteCapacity = 256;
constexpr std::size_t kInitialCharCapacity = 64;

}  // namespace

class Handle {
 public:
  Handle(Text name, int fd, StreamDirection direction, BufferMode mode, const TextCodec& codec)
      : name_(std::move(name)), fd_(fd), direction_(direction), mode_(mode), codec_(codec) {
    // A write to a pipe whose reader is gone must become an EPIPE failure of the write,
    // not the end of the process.
    platform::ignoreBrokenPipeSignal();
  }

  const Text name_;
  const int fd_;
  const StreamDirection direction_;
  const BufferMode mode_;
  const TextCodec& codec_;

  StreamLock lock_;
  BufferStorage<std::uint8_t, kStreamByteBufferSize, kInitialByteCapacity> bytes_
      GUARDED_BY(lock_);
  BufferStorage<char32_t, kStreamCharBufferSize, kInitialCharCapacity> chars_
      GUARDED_BY(lock_);
  std::size_t rStart_ GUARDED_BY(lock_) = 0;  // reading
  std::size_t rEnd_ GUARDED_BY(lock_) = 0;
  std::size_t cStart_ GUARDED_BY(lock_) = 0;
  std::size_t cEnd_ GUARDED_BY(lock_) = 0;
  std::size_t wEnd_ GUARDED_BY(lock_) = 0;    // writing

  // ---- reading ----
  CompactText readLine() REQUIRES(lock_);
  bool fillChars() REQUIRES(lock_);
  std::size_t readBytes(std::uint8_t* into, std::size_t room) REQUIRES(lock_);

  // ---- writing ----
  std::size_t commitChunk(const Text& text, std::size_t pos, bool addLineEnd) REQUIRES(lock_);
  // Room in the character buffer, past its first `n`, for `rest` characters and the CR of
  // one line end, up to a chunk.
  void reserveChars(std::size_t n, std::size_t rest) REQUIRES(lock_) {
    chars_.reserve(std::min(kChunkLimit, n + rest + 1), n);
  }
  void encodeChars(std::size_t count) REQUIRES(lock_);
  void handOver() REQUIRES(lock_);
};

namespace {

IOError illegal(const char32_t* description) {
  return IOError(IOErrorKind::IllegalOperation, Text(), Text(description));
}

IOError invalidArgument(const char* description) {
  return IOError(IOErrorKind::InvalidArgument, Text(), textFromLatin1(description));
}

// Runs one stream operation: a failure escaping it that no inner operation of the stream
// has completed yet is completed with this operation's name.
template <class F>
decltype(auto) operation(Handle& h, const char32_t* name, F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (IOError& e) {
    if (e.stream() == nullptr) e.completeFor(&h, h.name_, Text(name));
    throw;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Reading

// Reads once into `into` (up to `room` bytes), waiting without the worker. An interrupted
// read first lets a failure sent to this task (a console interrupt) strike, then retries.
// The caller keeps what was read before it looks for such a failure (afterRead).
std::size_t Handle::readBytes(std::uint8_t* into, std::size_t room) {
  for (;;) {
    ssize_t n = blockingCall([&] { return platform::readSome(fd_, into, room); });
    if (n >= 0) return static_cast<std::size_t>(n);
    if (n == -EINTR) {
      checkPendingFailures();
      continue;
    }
    throw IOError::fromErrno(static_cast<int>(-n), Text());
  }
}

// Refills the empty character buffer; false at end of input.
bool Handle::fillChars() {
  bytes_.reserve(kStreamByteBufferSize, 0);
  std::uint8_t* buf = bytes_.data();
  for (;;) {
    if (rStart_ < rEnd_) {
      // No codec makes more than one character of a byte, so room for as many characters
      // as there are bytes (up to the full buffer) decodes exactly what the full buffer
      // would.
      chars_.reserve(rEnd_ - rStart_, 0);
      ConvertResult r =
          codec_.decode(buf + rStart_, rEnd_ - rStart_, chars_.data(), chars_.capacity());
      rStart_ += r.consumed;
      if (r.produced > 0) {
        cStart_ = 0;
        cEnd_ = r.produced;
        return true;
      }
      if (r.status == ConvertStatus::Invalid) throw invalidArgument(codec_.decodeErrorText());
      if (r.consumed > 0) continue;  // consumed without producing: look again
      // What is left is the start of a sequence whose rest has not arrived.
    }
    if (rStart_ == rEnd_) {
      rStart_ = rEnd_ = 0;
    } else if (rStart_ > 0) {
      std::memmove(buf, buf + rStart_, rEnd_ - rStart_);
      rEnd_ -= rStart_;
      rStart_ = 0;
    }
    if (rEnd_ == kStreamByteBufferSize) {
      // A full buffer that decodes to nothing: the codec cannot make progress on it.
      throw invalidArgument(codec_.decodeErrorText());
    }
    std::size_t n = readBytes(buf + rEnd_, kStreamByteBufferSize - rEnd_);
    rEnd_ += n;
    // A failure sent to this task while it waited in the read (a console interrupt) takes
    // effect now that the call has returned, unless the task is masked.
    checkPendingFailures();
    if (n == 0) {
      if (rEnd_ > rStart_) throw IOError(IOErrorKind::InvalidArgument, Text(), kTruncatedInput);
      return false;
    }
  }
}

CompactText Handle::readLine() {
  CompactText line;
  for (;;) {
    const char32_t* first = chars_.data() + cStart_;
    const char32_t* last = chars_.data() + cEnd_;
    const char32_t* lf = std::find(first, last, U'\n');
    line.append(first, lf);
    if (lf != last) {
      cStart_ += static_cast<std::size_t>(lf - first) + 1;
      // The CR of a CR LF pair may have come in an earlier read; it is the line's last
      // character either way.
      if (!line.empty() && line.back() == U'\r') line.popBack();
      return line;
    }
    cStart_ = cEnd_ = 0;
    if (!fillChars()) {
      // End of input: a partial line (with a CR still waiting for its LF) is a line.
      if (line.empty()) throw IOError(IOErrorKind::EOF_, Text(), Text());
      return line;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Writing

// Writes the pending bytes to the descriptor. Bytes that got through leave the buffer;
// after a failure the rest stays pending for the next hand-over. A failure sent to this task
// while it waited in the write (a console interrupt) strikes when the call returns, or
// ends the call at once when the signal that comes with it interrupts the write; what is
// still pending then stays in the buffer for the flush at exit.
void Handle::handOver() {
  std::uint8_t* buf = bytes_.data();
  while (wEnd_ > 0) {
    const std::size_t pending = wEnd_;
    platform::WriteResult r =
        blockingCall([&] { return platform::writeAll(fd_, buf, pending); });
    if (r.written > 0) {
      std::memmove(buf, buf + r.written, wEnd_ - r.written);
      wEnd_ -= r.written;
    }
    if (r.error != 0 && r.error != EINTR) throw IOError::fromErrno(r.error, Text());
    checkPendingFailures();
  }
}

// Encodes the first `count` characters of chars_ into the byte buffer, handing the buffer
// over whenever the next character does not fit in the full buffer (the storage grows
// first while it is smaller). At a character the codec cannot encode, everything before
// it stays encoded (it goes out at the next hand-over) and the failure is raised.
void Handle::encodeChars(std::size_t count) {
  if (bytes_.capacity() == 0) bytes_.reserve(1, 0);
  std::size_t i = 0;
  while (i < count) {
    if (wEnd_ == kStreamByteBufferSize) handOver();
    const std::size_t room = bytes_.capacity() - wEnd_;
    ConvertResult r = codec_.encode(chars_.data() + i, count - i, bytes_.data() + wEnd_, room);
    i += r.consumed;
    wEnd_ += r.produced;
    if (r.status == ConvertStatus::Invalid) {
      if (mode_ == BufferMode::NoBuffering) handOver();
      throw invalidArgument(codec_.encodeErrorText());
    }
    if (r.consumed == 0 && i < count) {
      // The next character needs more room than is left.
      if (bytes_.capacity() < kStreamByteBufferSize) {
        bytes_.reserve(bytes_.capacity() + 1, wEnd_);
      } else if (wEnd_ == 0) {
        // A codec that cannot place a character even in an empty full buffer.
        if (mode_ == BufferMode::NoBuffering) handOver();
        throw invalidArgument(codec_.encodeErrorText());
      } else {
        handOver();
      }
    }
  }
}

// Collects the next chunk of `text` (plus a final line end when `addLineEnd`) from `pos`,
// encodes it and hands it over as the buffer mode asks. Returns the position after it.
std::size_t Handle::commitChunk(const Text& text, std::size_t pos, bool addLineEnd) {
  const std::size_t total = text.size() + (addLineEnd ? 1 : 0);
  std::size_t n = 0;
  // Keeps room for the rest of the text at one character each plus the CR of one line
  // end (exactly a line without line feeds of its own), so that only a line feed needs
  // to look at the room.
  reserveChars(n, total - pos);
  char32_t* out = chars_.data();
  bool endedLine = false;
  while (pos < total && n < kChunkLimit) {
    char32_t c = pos < text.size() ? text[pos] : U'\n';
    if (c == U'\n') {
      if (n + 2 > kChunkLimit) break;
      out[n++] = U'\r';
      out[n++] = U'\n';
      ++pos;
      endedLine = true;
      if (mode_ == BufferMode::LineBuffering) break;
      if (pos < total) {
        reserveChars(n, total - pos);
        out = chars_.data();
      }
    } else {
      out[n++] = c;
      ++pos;
    }
  }
  encodeChars(n);
  switch (mode_) {
    case BufferMode::NoBuffering:
      handOver();
      break;
    case BufferMode::LineBuffering:
      if (endedLine || wEnd_ == kStreamByteBufferSize) handOver();
      break;
    case BufferMode::BlockBuffering:
      if (wEnd_ == kStreamByteBufferSize) handOver();
      break;
  }
  return pos;
}

namespace {

void putText(Handle& h, const Text& text, bool addLineEnd) {
  operation(h, kOpPutStr, [&] {
    if (h.direction_ != StreamDirection::Write) throw illegal(kNotWritable);
    const std::size_t total = text.size() + (addLineEnd ? 1 : 0);
    std::size_t pos = 0;
    while (pos < total) {
      pos = operation(h, kOpCommit, [&] {
        LockHold hold(h.lock_);
        return h.commitChunk(text, pos, addLineEnd);
      });
    }
  });
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Operations

CompactText hGetLine(Handle& h) {
  return operation(h, kOpGetLine, [&] {
    if (h.direction_ != StreamDirection::Read) throw illegal(kNotReadable);
    LockHold hold(h.lock_);
    return h.readLine();
  });
}

void hPutStr(Handle& h, const Text& text) {
  putText(h, text, false);
}

void hPutStrLn(Handle& h, const Text& text) {
  putText(h, text, true);
}

void hPutChar(Handle& h, char32_t c) {
  operation(h, kOpPutChar, [&] {
    if (h.direction_ != StreamDirection::Write) throw illegal(kNotWritable);
    LockHold hold(h.lock_);
    h.chars_.reserve(2, 0);
    char32_t* out = h.chars_.data();
    std::size_t n = 0;
    if (c == U'\n') out[n++] = U'\r';
    out[n++] = c;
    h.encodeChars(n);
    bool due = h.wEnd_ == kStreamByteBufferSize || h.mode_ == BufferMode::NoBuffering ||
               (h.mode_ == BufferMode::LineBuffering && c == U'\n');
    if (due) h.handOver();
  });
}

void hFlush(Handle& h) {
  operation(h, kOpFlush, [&] {
    if (h.direction_ != StreamDirection::Write) throw illegal(kNotWritable);
    LockHold hold(h.lock_);
    h.handOver();
  });
}

// ---------------------------------------------------------------------------------------
// The standard streams

namespace {

Handle* makeStandardHandle(const char32_t* name, int fd, StreamDirection direction) {
  // Nothing below the stream translates line ends or end-of-file markers, so there is no
  // binary mode to switch to.
  const TextCodec& codec = processEncoding();
  BufferMode mode = fd == 2                   ? BufferMode::NoBuffering
                    : platform::isConsole(fd) ? BufferMode::LineBuffering
                                              : BufferMode::BlockBuffering;
  // Never destroyed: a worker may still write to a stream while the process exits.
  return new Handle(Text(name), fd, direction, mode, codec);
}

}  // namespace

namespace {
// The standard streams once created (they are created on first use and never destroyed).
std::atomic<Handle*> standardHandles[3] = {};

Handle& standardHandle(int fd, const char32_t* name, StreamDirection direction) {
  Handle* h = standardHandles[fd].load(std::memory_order_acquire);
  if (h) return *h;
  static platform::Mutex creation{LockRank::StandardHandles};
  platform::MutexLock lock(creation);
  h = standardHandles[fd].load(std::memory_order_relaxed);
  if (!h) {
    h = makeStandardHandle(name, fd, direction);
    standardHandles[fd].store(h, std::memory_order_release);
  }
  return *h;
}
}  // namespace

Handle& stdinHandle() { return standardHandle(0, U"<stdin>", StreamDirection::Read); }
Handle& stdoutHandle() { return standardHandle(1, U"<stdout>", StreamDirection::Write); }
Handle& stderrHandle() { return standardHandle(2, U"<stderr>", StreamDirection::Write); }

Handle* existingStandardHandle(int fd) {
  return (fd >= 0 && fd < 3) ? standardHandles[fd].load(std::memory_order_acquire) : nullptr;
}

const Text& handleName(const Handle& h) {
  return h.name_;
}
int handleDescriptor(const Handle& h) {
  return h.fd_;
}
StreamDirection handleDirection(const Handle& h) {
  return h.direction_;
}
BufferMode handleBufferMode(const Handle& h) {
  return h.mode_;
}

void HandleDeleter::operator()(Handle* h) const {
  delete h;
}

HandlePtr makeHandleForTesting(const Text& name, int fd, StreamDirection direction, BufferMode mode,
                               const TextCodec& codec) {
  return HandlePtr(new Handle(name, fd, direction, mode, codec));
}

}  // namespace rt
