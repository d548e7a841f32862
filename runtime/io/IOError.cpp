// IOError: kinds, their texts, the classification of OS error numbers and the rendering.
//
// Invariants: each kind's text and each errno row is written once, in the tables below.
// Locking: none; IOError values are immutable apart from completeFor(), which runs on the
// raising task before the failure is passed on.
#include "runtime/io/IOError.h"

#include <cerrno>
#include <iterator>

#include "runtime/platform/Descriptor.h"

namespace rt {

namespace {

// Indexed by IOErrorKind; the order is the enum's declaration order.
constexpr const char* kKindTexts[] = {
    "already exists",
    "does not exist",
    "resource busy",
    "resource exhausted",
    "end of file",
    "illegal operation",
    "permission denied",
    "user error",
    "unsatisified constraints",
    "system error",
    "protocol error",
    "failed",
    "invalid argument",
    "inappropriate type",
    "hardware fault",
    "unsupported operation",
    "timeout",
    "resource vanished",
    "interrupted",
};
// Ties the table's length to the last enumerator, so adding a kind without a text fails to
// compile. It does not check that the texts are in the enum's order.
static_assert(std::size(kKindTexts) == static_cast<std::size_t>(IOErrorKind::Interrupted) + 1,
              "one text per kind");

// One classification entry. Lookups match on number only, so where two macros share a value, only
// one row is needed.
struct ErrnoRow {
  int number;
  IOErrorKind kind;
};

// The classification of error numbers. Aliases (EWOULDBLOCK = EAGAIN, EOPNOTSUPP =
// ENOTSUP, EDEADLOCK = EDEADLK on Linux) are listed once; a number not listed is
// OtherError.
constexpr ErrnoRow kErrnoKinds[] = {
    {EPERM, IOErrorKind::PermissionDenied},
    {ENOENT, IOErrorKind::NoSuchThing},
    {ESRCH, IOErrorKind::NoSuchThing},
    {EINTR, IOErrorKind::Interrupted},
    {EIO, IOErrorKind::HardwareFault},
    {ENXIO, IOErrorKind::NoSuchThing},
    {E2BIG, IOErrorKind::ResourceExhausted},
    {ENOEXEC, IOErrorKind::InvalidArgument},
    {EBADF, IOErrorKind::InvalidArgument},
    {ECHILD, IOErrorKind::NoSuchThing},
    {EAGAIN, IOErrorKind::ResourceExhausted},
    {ENOMEM, IOErrorKind::ResourceExhausted},
    {EACCES, IOErrorKind::PermissionDenied},
    {EFAULT, IOErrorKind::OtherError},
    {EBUSY, IOErrorKind::ResourceBusy},
    {EEXIST, IOErrorKind::AlreadyExists},
    {EXDEV, IOErrorKind::UnsupportedOperation},
    {ENODEV, IOErrorKind::UnsupportedOperation},
    {ENOTDIR, IOErrorKind::InappropriateType},
    {EISDIR, IOErrorKind::InappropriateType},
    {EINVAL, IOErrorKind::InvalidArgument},
    {ENFILE, IOErrorKind::ResourceExhausted},
    {EMFILE, IOErrorKind::ResourceExhausted},
    {ENOTTY, IOErrorKind::IllegalOperation},
    {ETXTBSY, IOErrorKind::ResourceBusy},
    {EFBIG, IOErrorKind::PermissionDenied},
    {ENOSPC, IOErrorKind::ResourceExhausted},
    {ESPIPE, IOErrorKind::UnsupportedOperation},
    {EROFS, IOErrorKind::PermissionDenied},
    {EMLINK, IOErrorKind::ResourceExhausted},
    {EPIPE, IOErrorKind::ResourceVanished},
    {EDOM, IOErrorKind::InvalidArgument},
    {ERANGE, IOErrorKind::UnsupportedOperation},
    {EDEADLK, IOErrorKind::ResourceBusy},
    {ENAMETOOLONG, IOErrorKind::InvalidArgument},
    {ENOLCK, IOErrorKind::ResourceExhausted},
    {ENOSYS, IOErrorKind::UnsupportedOperation},
    {ENOTEMPTY, IOErrorKind::UnsatisfiedConstraints},
    {ELOOP, IOErrorKind::InvalidArgument},
    {EIDRM, IOErrorKind::ResourceVanished},
    {ENOLINK, IOErrorKind::ResourceVanished},
    {EPROTO, IOErrorKind::ProtocolFault},
    {EILSEQ, IOErrorKind::InvalidArgument},
    {ENOTSOCK, IOErrorKind::InvalidArgument},
    {EDESTADDRREQ, IOErrorKind::InvalidArgument},
    {EMSGSIZE, IOErrorKind::ResourceExhausted},
    {EPROTOTYPE, IOErrorKind::ProtocolFault},
    {ENOPROTOOPT, IOErrorKind::UnsupportedOperation},
    {EPROTONOSUPPORT, IOErrorKind::ProtocolFault},
    {ENOTSUP, IOErrorKind::UnsupportedOperation},
    {EAFNOSUPPORT, IOErrorKind::UnsupportedOperation},
    {EADDRINUSE, IOErrorKind::ResourceBusy},
    {EADDRNOTAVAIL, IOErrorKind::UnsupportedOperation},
    {ENETDOWN, IOErrorKind::ResourceVanished},
    {ENETUNREACH, IOErrorKind::NoSuchThing},
    {ENETRESET, IOErrorKind::ResourceVanished},
    {ECONNABORTED, IOErrorKind::ResourceVanished},
    {ECONNRESET, IOErrorKind::ResourceVanished},
    {ENOBUFS, IOErrorKind::ResourceExhausted},
    {EISCONN, IOErrorKind::AlreadyExists},
    {ENOTCONN, IOErrorKind::InvalidArgument},
#ifdef ESHUTDOWN  // (not in every C library: msvcrt lacks it)
    {ESHUTDOWN, IOErrorKind::ResourceVanished},
#endif
    {ETIMEDOUT, IOErrorKind::Timeout},
    {ECONNREFUSED, IOErrorKind::NoSuchThing},
#ifdef EHOSTDOWN  // (not in every C library: msvcrt lacks it)
    {EHOSTDOWN, IOErrorKind::NoSuchThing},
#endif
    {EHOSTUNREACH, IOErrorKind::NoSuchThing},
    {EALREADY, IOErrorKind::AlreadyExists},
    {EINPROGRESS, IOErrorKind::AlreadyExists},
#ifdef ESTALE  // (not in every C library: msvcrt lacks it)
    {ESTALE, IOErrorKind::ResourceVanished},
#endif
#ifdef EDQUOT  // (not in every C library: msvcrt lacks it)
    {EDQUOT, IOErrorKind::ResourceExhausted},
#endif
};

// Pushes each byte of a NUL-terminated string as one code point. The unsigned char cast keeps
// bytes above 127 from turning into negative values.
void append(Text& out, const char* ascii) {
  for (; *ascii; ++ascii) out.push_back(static_cast<unsigned char>(*ascii));
}

}  // namespace

// An index past the table (a value cast into the enum beyond Interrupted) falls back to
// OtherError's text rather than reading out of bounds.
const char* ioErrorKindText(IOErrorKind kind) {
  auto i = static_cast<std::size_t>(kind);
  return i < std::size(kKindTexts) ? kKindTexts[i]
                                   : kKindTexts[static_cast<int>(IOErrorKind::OtherError)];
}

// A linear scan in table order where the first matching row wins. Any number with no row, 0
// included, gives OtherError.
IOErrorKind ioErrorKindFromErrno(int errnoValue) {
  for (const ErrnoRow& row : kErrnoKinds)
    if (row.number == errnoValue) return row.kind;
  return IOErrorKind::OtherError;
}

// By default there is no stream and the stream name is empty. A failure made away from any stream
// gets both later from completeFor().
IOError::IOError(IOErrorKind kind, Text location, Text description, std::optional<int> errorNumber,
                 std::optional<Text> fileName, Handle* stream, Text streamName)
    : stream_(stream),
      streamName_(std::move(streamName)),
      kind_(kind),
      location_(std::move(location)),
      description_(std::move(description)),
      errorNumber_(errorNumber),
      fileName_(std::move(fileName)) {}

// Only the error number is set: there is no file name or stream until completeFor(). The C
// library's text is read as Latin-1. For example, EPIPE gives ResourceVanished with errorNumber 32
// on Linux.
IOError IOError::fromErrno(int errnoValue, Text location) {
  return IOError(ioErrorKindFromErrno(errnoValue), std::move(location),
                 textFromLatin1(platform::errorText(errnoValue)), errnoValue);
}

// Stream, name and location are always overwritten, but the file name is filled only when absent,
// so one given at construction survives. For example, fromErrno(EBADF, ...) followed by
// completeFor(h, "<stdout>", "hFlush") leaves fileName "<stdout>".
void IOError::completeFor(Handle* stream, const Text& streamName, const Text& location) {
  stream_ = stream;
  streamName_ = streamName;
  location_ = location;
  if (!fileName_) fileName_ = streamName;
}

// The file name takes precedence, and completeFor() always sets one. The "{handle: ...}" prefix
// therefore appears only for a failure built with a stream but no file name. Completed, an EPIPE
// failure renders as "<stdout>: hFlush: resource vanished (<description>)".
Text IOError::render() const {
  Text out;
  if (fileName_) {
    out += *fileName_;
    append(out, ": ");
  } else if (stream_) {
    append(out, "{handle: ");
    out += streamName_;
    append(out, "}: ");
  }
  // An empty location is skipped entirely, so no empty ": " segment appears.
  if (!location_.empty()) {
    out += location_;
    append(out, ": ");
  }
  append(out, ioErrorKindText(kind_));
  // An empty description omits the parentheses, giving a result such as "<stdout>: hGetLine: end
  // of file".
  if (!description_.empty()) {
    append(out, " (");
    out += description_;
    out.push_back(U')');
  }
  return out;
}

}  // namespace rt
