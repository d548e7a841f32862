// The build's check that no function of a hot unit calls code built without the stack
// check (tools/check-split-stack.py, run after every link of the program): it passes on
// the program, and fails, naming the function, on one that does.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "runtime/platform/SplitStack.h"
#include "tests/support/Subprocess.h"

// A function that calls the C library's strtol (not wrapped by a thunk): the linker
// redirects its stack check, and the check must name it once this file counts as hot.
extern "C" __attribute__((noinline, used)) long qsorttHotFunctionCallingUnchecked(const char* s) {
  return std::strtol(s, nullptr, 10);
}

namespace {

testsupport::RunResult check(const std::vector<std::string>& args) {
  return testsupport::run("/usr/bin/python3", [&] {
    std::vector<std::string> a{std::string(QSORTT_SOURCE_DIR) + "/tools/check-split-stack.py"};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }());
}

std::string thisBinary() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

TEST(SplitStackCheck, PassesOnTheProgramAndNamesAHotFunctionThatCallsUncheckedCode) {
  if (!rt::platform::kSplitStack) GTEST_SKIP() << "fixed stacks in this build";
  EXPECT_EQ(qsorttHotFunctionCallingUnchecked("7"), 7);
  const testsupport::RunResult program = check({testsupport::programPath()});
  EXPECT_EQ(program.status, 0) << program.err;
  const testsupport::RunResult self =
      check({thisBinary(), "--hot", "tests/e2e/SplitStackCheckTest.cpp"});
  EXPECT_EQ(self.status, 1) << self.err;
  EXPECT_NE(self.err.find("tests/e2e/SplitStackCheckTest: qsorttHotFunctionCallingUnchecked"),
            std::string::npos)
      << self.err;
}
