/*
 * Produces each failure's what() text from its render() text, and the fixed report texts of the
 * failures that carry no message.
 */
#include "runtime/base/Failure.h"

namespace rt {

const char* Failure::what() const noexcept {
  // The returned pointer stays valid until the next what() call; if the conversion throws, a fixed
  // literal is returned instead.
  try {
    what_ = textToUtf8(render());
    return what_.c_str();
  } catch (...) {
    return "failure";
  }
}

Text StackOverflow::render() const { return U"stack overflow"; }
Text UserInterrupt::render() const { return U"user interrupt"; }
Text BlockedIndefinitelyOnSlot::render() const {
  return U"thread blocked indefinitely in an MVar operation";
}
Text TaskStopped::render() const { return U"thread killed"; }

}  // namespace rt
