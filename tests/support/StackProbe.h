// How much stack a piece of code uses: it runs on a fresh stack filled with a pattern, and
// the lowest byte no longer holding the pattern tells. For the routines the segmented-stack
// thunks let run unchecked (platform/SplitStack.h): their thunks promise them a room, and
// the tests check what they use against it. Run it on a thread whose stack checks are off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/platform/ContextSwitch.h"

namespace testsupport {

namespace stackprobe_detail {
constexpr std::size_t kStackBytes = 256 * 1024;
constexpr unsigned char kUntouched = 0xa5;

struct Probe {
  void (*work)();
  const char* entrySp = nullptr;
};

inline rt::platform::Transfer probeEntry(rt::platform::Transfer t) {
  auto* probe = static_cast<Probe*>(t.data);
  char here;
  probe->entrySp = &here;
  probe->work();
  return {t.from, nullptr};
}
}  // namespace stackprobe_detail

// Where `work` ran on a fresh stack: the stack pointer's place on entry (about) and the
// lowest byte it wrote, as numbers (the stack is gone when they are compared).
struct StackUse {
  std::uintptr_t entry;
  std::uintptr_t lowest;
};

inline StackUse stackUseOf(void (*work)()) {
  using namespace stackprobe_detail;
  std::vector<unsigned char> stack(kStackBytes, kUntouched);
  Probe probe{work};
  rt::platform::Context c =
      rt::platform::makeContext(stack.data() + kStackBytes, kStackBytes, probeEntry);
  rt::platform::jumpContext(c, &probe);
  std::size_t lowest = 0;
  while (lowest < kStackBytes && stack[lowest] == kUntouched) ++lowest;
  return {reinterpret_cast<std::uintptr_t>(probe.entrySp),
          reinterpret_cast<std::uintptr_t>(stack.data() + lowest)};
}

// The bytes of stack `work` used below its caller's frame, run on a fresh stack.
inline std::size_t stackUsedBy(void (*work)()) {
  const StackUse use = stackUseOf(work);
  return static_cast<std::size_t>(use.entry - use.lowest);
}

}  // namespace testsupport
