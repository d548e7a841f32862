// The real program from outside: exit statuses and streams for the ways a run can end, the
// program's name in error lines, and interrupts while it waits for its line.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>

#include <string>
#include <vector>

#include "tests/support/Subprocess.h"

using testsupport::RunOptions;
using testsupport::runProgram;
using testsupport::RunResult;

namespace {

const std::string kPrompt = "Digite o numero de threads\r\n";
const std::string kResult = "[1,2,3,4,5,6,7,8,9]\r\n";

}  // namespace

TEST(EndToEndStartup, OutcomesOfARun) {
  struct Case {
    const char* what;
    std::string input;
    RunOptions options;
    std::string out, err;
    int status;
  };
  RunOptions full, closedPipe;
  full.stdoutPath = "/dev/full";
  closedPipe.stdoutClosedPipe = true;
  const Case cases[] = {
      {"success", "2\n", {}, kPrompt + kResult, "", 0},
      // The prompt reaches a redirected stdout even when the run fails.
      {"no parse", "x\n", {}, kPrompt, "qsortt: Prelude.read: no parse\n", 1},
      {"end of input", "", {}, kPrompt, "qsortt: <stdin>: hGetLine: end of file\n", 1},
      // Output that cannot be written is a failure, not a success...
      {"full disk", "2\n", full, "",
       "qsortt: <stdout>: hFlush: resource exhausted (No space left on device)\n", 1},
      // ...except when nobody reads it any more.
      {"broken pipe", "2\n", closedPipe, "", "", 0},
  };
  for (const auto& c : cases) {
    RunOptions o = c.options;
    o.stdinData = c.input;
    RunResult r = runProgram({}, o);
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
  }
}

TEST(EndToEndStartup, ProgramNameIsArgv0AfterItsLastSeparator) {
  struct Case {
    const char* argv0;
    const char* name;
  } cases[] = {
      {"/usr/local/bin/qsortt", "qsortt"},
      {"C:\\tools\\qsortt.exe", "qsortt.exe"},
      {"mixed/dir\\q.exe", "q.exe"},
      {"/qsortt", "/qsortt"},  // the first character is never a separator
      {"\\qsortt", "\\qsortt"},
      {"bin/", ""},  // every line then begins with ": "
  };
  for (const auto& c : cases) {
    RunOptions o;
    o.argv0 = c.argv0;
    RunResult r = runProgram({}, o);
    EXPECT_EQ(r.err, std::string(c.name) + ": <stdin>: hGetLine: end of file\n") << c.argv0;
    EXPECT_EQ(r.status, 1) << c.argv0;
  }
}

TEST(EndToEndStartup, InterruptWhileWaitingForTheLineEndsTheRunAtOnce) {
  for (int sig : {SIGINT, SIGQUIT}) {
    RunOptions o;
    o.closeStdin = false;  // no line ever comes
    o.signalToSend = sig;  // sent once the program waits in its read
    o.signalInSyscall = SYS_read;
    o.signalSyscallFd = 0;
    o.timeoutSeconds = 20;
    RunResult r = runProgram({}, o);
    EXPECT_FALSE(r.timedOut) << sig;
    EXPECT_EQ(r.status, 252) << sig;
    EXPECT_EQ(r.err, "") << sig;
    EXPECT_EQ(r.out, kPrompt) << sig;  // stdout is flushed before every exit
  }
}

// The budget line is the program's data like any other: a line longer than the maximum
// heap size ends the run with the heap report and 251 (the prompt, still pending, is lost),
// also when the line is held four bytes a character.
TEST(EndToEndStartup, ABudgetLineCountsUnderTheMaximumHeapSize) {
  const std::string heapReport =
      "Heap exhausted;\nCurrent maximum heap size is 1048576 bytes (1 MB);\n"
      "use `+RTS -M<size>' to increase it.\n";
  for (const std::string& line :
       {std::string(2'000'000, '7'), "\xc5\x81" + std::string(600'000, '7')}) {
    RunOptions o;
    o.stdinData = line + "\n";
    o.env["QSORTT_CONSOLE_CP"] = "65001";
    RunResult r = runProgram({"+RTS", "-M1m", "-RTS"}, o);
    EXPECT_EQ(r.status, 251) << line.size();
    EXPECT_EQ(r.err, heapReport) << line.size();
    EXPECT_EQ(r.out, "");
  }
  // The same line within the limit: a budget like any other (7...7 modulo 2^32).
  RunOptions o;
  o.stdinData = std::string(2'000'000, '7') + "\n";
  RunResult r = runProgram({"+RTS", "-M8m", "-RTS"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kPrompt + kResult);
}

// Many runs with forked tasks: every one the same, none crashing or hanging at exit.
TEST(EndToEndStartup, RepeatedRunsWithBudgetTenAreIdentical) {
  RunOptions o;
  o.stdinData = "10\n";
  o.timeoutSeconds = 20;
  for (int i = 0; i < 200; ++i) {
    RunResult r = runProgram({"+RTS", i % 2 ? "-N4" : "-N1", "-RTS"}, o);
    ASSERT_EQ(r.status, 0) << "run " << i << " signal " << r.signal << " " << r.err;
    ASSERT_EQ(r.out, kPrompt + kResult) << "run " << i;
    ASSERT_EQ(r.err, "") << "run " << i;
  }
}
