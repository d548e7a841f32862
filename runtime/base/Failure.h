// Failures: the values that operations raise when they cannot proceed.
//
// Owns: the `Failure` base and the failures that carry no stream state (`ErrorCall`,
// `StackOverflow`, `UserInterrupt`, `BlockedIndefinitelyOnSlot`, `TaskStopped`).
// `IOError` lives with the console streams. Every failure is a C++ exception derived
// from `Failure`; failures sent from outside a task travel as std::exception_ptr and
// are rethrown in the receiving task.
//
// Invariants: `render()` is the exact report text of the failure; it never throws.
// Locking: none; failures are immutable values.
#pragma once

#include <exception>

#include "runtime/base/Text.h"

namespace rt {

class Failure : public std::exception {
 public:
  // The report text: the message of an ErrorCall, the rendering of any other failure.
  virtual Text render() const = 0;
  // An approximation of render() for debuggers and test output.
  const char* what() const noexcept override;

 private:
  mutable std::string what_;
};

// A failure with a message chosen by the program, e.g. "Prelude.read: no parse".
class ErrorCall : public Failure {
 public:
  explicit ErrorCall(Text message) : message_(std::move(message)) {}
  const Text& message() const { return message_; }
  Text render() const override { return message_; }

 private:
  Text message_;
};

// Raised in a task whose stack reached the maximum stack size.
class StackOverflow : public Failure {
 public:
  Text render() const override;
};

// Raised in the main task by a console interrupt once the program's handler is installed.
class UserInterrupt : public Failure {
 public:
  Text render() const override;
};

// The stuck-task failure: the task waits on a slot that no live task can reach.
class BlockedIndefinitelyOnSlot : public Failure {
 public:
  Text render() const override;
};

// The task was stopped from outside; it ends silently.
class TaskStopped : public Failure {
 public:
  Text render() const override;
};

}  // namespace rt
