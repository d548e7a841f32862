// ContextSwitch: contexts hand each other words and their own handles, resume where they
// stopped with their registers and floating-point modes intact, and run deep calls and
// exceptions on their own stacks.
#include "runtime/platform/ContextSwitch.h"

#include "runtime/platform/SanitizerBuild.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using rt::platform::Context;
using rt::platform::jumpContext;
using rt::platform::makeContext;
using rt::platform::Transfer;

constexpr std::size_t kStackBytes = 256 * 1024;

struct Stack {
  std::unique_ptr<char[]> bytes{new char[kStackBytes]};
  char* top() const { return bytes.get() + kStackBytes; }
};

// The generator context: sends back data + 1 for every word it receives; on 0 it leaves
// for good, handing 1 to the context that sent the 0.
Transfer counter(Transfer t) {
  for (;;) {
    auto v = reinterpret_cast<std::uintptr_t>(t.data);
    if (v == 0) return {t.from, reinterpret_cast<void*>(1)};
    t = jumpContext(t.from, reinterpret_cast<void*>(v + 1));
  }
}

TEST(ContextSwitch, HandsWordsBackAndForthAndResumesWhereEachStopped) {
  Stack stack;
  Context other = makeContext(stack.top(), kStackBytes, counter);
  // Values live in callee-saved registers across the switches (the loop's own state).
  std::uintptr_t sum = 0;
  for (std::uintptr_t i = 1; i <= 1000; ++i) {
    Transfer t = jumpContext(other, reinterpret_cast<void*>(i));
    other = t.from;
    sum += reinterpret_cast<std::uintptr_t>(t.data) - i;
  }
  EXPECT_EQ(sum, 1000u);
  Transfer last = jumpContext(other, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(last.data), 1u);
  // The context has left for good: its stack serves a fresh one.
  Transfer again = jumpContext(makeContext(stack.top(), kStackBytes, counter),
                               reinterpret_cast<void*>(41));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(again.data), 42u);
}

// Each context keeps its own rounding mode, as a thread would.
Transfer roundsUpward(Transfer t) {
  std::fesetround(FE_UPWARD);
  for (int round = 0;; ++round) {
    volatile double third = 1.0 / 3.0;
    volatile float narrowed = static_cast<float>(third);
    const int mode = std::fegetround();
    auto report = reinterpret_cast<void*>(
        static_cast<std::uintptr_t>(mode == FE_UPWARD && narrowed > third));
    if (round == 2) return {t.from, report};
    t = jumpContext(t.from, report);
  }
}

TEST(ContextSwitch, KeepsEachContextsFloatingPointModes) {
  const int before = std::fegetround();
  ASSERT_EQ(std::fesetround(FE_TONEAREST), 0);
  Stack stack;
  Context other = makeContext(stack.top(), kStackBytes, roundsUpward);
  for (int i = 0; i < 3; ++i) {
    Transfer t = jumpContext(other, nullptr);
    other = t.from;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(t.data), 1u);
    EXPECT_EQ(std::fegetround(), FE_TONEAREST);
  }
  std::fesetround(before);
}

int depth(int n) {
  volatile char frame[512] = {};
  if (n == 0) throw std::runtime_error("bottom");
  return depth(n - 1) + frame[0];
}

// Deep calls and an exception thrown and caught inside the context, then back.
Transfer thrower(Transfer t) {
  std::uintptr_t caught = 0;
  try {
    depth(200);  // about 100 KB of frames
  } catch (const std::runtime_error&) {
    caught = 1;
  }
  return {t.from, reinterpret_cast<void*>(caught)};
}

TEST(ContextSwitch, RunsDeepCallsAndExceptionsOnItsOwnStack) {
  // ASan must be told of every stack switch before an exception unwinds on a new stack;
  // the tasks' switches tell it (Task.cpp), this bare one does not.
  if (RT_ASAN) GTEST_SKIP() << "bare switches are not annotated for ASan";
  Stack stack;
  Transfer t = jumpContext(makeContext(stack.top(), kStackBytes, thrower), nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(t.data), 1u);
}

}  // namespace
