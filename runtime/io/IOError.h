// IOError: the failure of a stream operation, and its kinds.
//
// Fields in order: stream, kind, location, description, error number, file name.
// Rendering (render()): "<file name>: " or "{handle: <stream name>}: ", then
// "<location>: " when the location is set, the kind's text, and " (<description>)" when
// the description is set.
#pragma once

#include <optional>
#include <string>

#include "runtime/base/Failure.h"

namespace rt {

class Handle;

enum class IOErrorKind {
  AlreadyExists,
  NoSuchThing,
  ResourceBusy,
  ResourceExhausted,
  EOF_,  // "EOF" is a macro of the C library
  IllegalOperation,
  PermissionDenied,
  UserError,
  UnsatisfiedConstraints,
  SystemFault,
  ProtocolFault,
  OtherError,
  InvalidArgument,
  InappropriateType,
  HardwareFault,
  UnsupportedOperation,
  Timeout,
  ResourceVanished,
  Interrupted,
};

// The text a kind renders as, e.g. "end of file", "unsatisified constraints".
const char* ioErrorKindText(IOErrorKind kind);

// The kind that an errno value classifies as (EPIPE gives ResourceVanished).
IOErrorKind ioErrorKindFromErrno(int errnoValue);

class IOError : public Failure {
 public:
  // `stream` and its name, when the failure is made for a stream; otherwise completeFor()
  // ties it to the stream it escapes.
  IOError(IOErrorKind kind, Text location, Text description,
          std::optional<int> errorNumber = std::nullopt,
          std::optional<Text> fileName = std::nullopt, Handle* stream = nullptr,
          Text streamName = Text());

  // The failure for an OS error: kind from the number, the C library's text as description.
  static IOError fromErrno(int errnoValue, Text location);

  Handle* stream() const { return stream_; }
  IOErrorKind kind() const { return kind_; }
  const Text& location() const { return location_; }
  const Text& description() const { return description_; }
  const std::optional<int>& errorNumber() const { return errorNumber_; }
  const std::optional<Text>& fileName() const { return fileName_; }

  // Completion when the failure escapes a stream operation: the stream, the location, and
  // the file name when absent (the stream's name); the rest is kept.
  void completeFor(Handle* stream, const Text& streamName, const Text& location);

  Text render() const override;

 private:
  Handle* stream_;
  Text streamName_;
  IOErrorKind kind_;
  Text location_;
  Text description_;
  std::optional<int> errorNumber_;
  std::optional<Text> fileName_;
};

}  // namespace rt
