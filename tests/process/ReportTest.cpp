// Failure reports: the exact texts of the runtime's own reports. Reports of failures escaping main or a forked task are tested end to end through
// the scenario program (StartupTest).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "runtime/process/Report.h"

namespace {

// Runs `f` with descriptor 2 sent to a temporary file; returns what was written.
std::string captureStderr(const std::function<void()>& f) {
  std::fflush(stderr);
  std::FILE* tmp = std::tmpfile();
  int saved = dup(2);
  dup2(fileno(tmp), 2);
  f();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string out;
  std::rewind(tmp);
  int c;
  while ((c = std::fgetc(tmp)) != EOF) out.push_back(static_cast<char>(c));
  std::fclose(tmp);
  return out;
}

}  // namespace

TEST(RuntimeReports, ExactTextsWithoutTheProgramName) {
  EXPECT_EQ(captureStderr([] { rt::reportStackOverflow(8388608); }),
            "Stack space overflow: current size 8388608 bytes.\n"
            "Use `+RTS -Ksize -RTS' to increase it.\n");
  EXPECT_EQ(captureStderr([] { rt::reportHeapExhausted(3 * 1048576 + 5); }),
            "Heap exhausted;\nCurrent maximum heap size is 3145733 bytes (3 MB);\n"
            "use `+RTS -M<size>' to increase it.\n");
  EXPECT_EQ(captureStderr([] { rt::reportAllocationFailure(4096, "task table"); }),
            "malloc: failed on request for 4096 bytes; message: task table\n");
}
