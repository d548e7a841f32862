// The console streams seen from outside: line ends, code pages and write failures of the
// real program.
#include <gtest/gtest.h>

#include <csignal>

#include "tests/support/Subprocess.h"

namespace {

// The program writes CRLF line ends on stdout.
const std::string kPrompt = "Digite o numero de threads\r\n";
const std::string kResult = "[1,2,3,4,5,6,7,8,9]\r\n";

// An empty code page becomes "0", so the console variable is always set and never inherited; the
// ANSI page is pinned to 1252, and the runtime options variable is removed.
testsupport::RunOptions withInput(std::string input, std::string consoleCodePage = "") {
  testsupport::RunOptions o;
  o.stdinData = std::move(input);
  o.env["QSORTT_CONSOLE_CP"] = consoleCodePage.empty() ? "0" : consoleCodePage;
  o.env["QSORTT_ANSI_CP"] = "1252";
  o.unsetEnv.push_back("QSORTT_RTS");
  return o;
}

}  // namespace

// Only the first line is decoded: "2\n\x81" passes because the undefined byte lies after the line.
// A lone CR inside a line does not end it, and a UTF-8 sequence cut off at end of input reports
// its own message.
TEST(EndToEndStreams, InputLines) {
  struct Case {
    std::string input;
    std::string codePage;
    std::string err;
    int status;
  } cases[] = {
      {"4\r\n", "", "", 0},
      {"4\n", "", "", 0},
      {"4", "", "", 0},
      {"4\r", "", "", 0},  // the held-back CR is white space to the budget
      {"a\rb\r\n", "", "qsortt: Prelude.read: no parse\n", 1},
      {"", "", "qsortt: <stdin>: hGetLine: end of file\n", 1},
      {"\x81\n", "1252",
       "qsortt: <stdin>: hGetLine: invalid argument (invalid code page byte sequence)\n", 1},
      {"2\n\x81", "1252", "", 0},
      {"\xFF\n", "65001",
       "qsortt: <stdin>: hGetLine: invalid argument (invalid UTF-8 byte sequence)\n", 1},
      {"2\xE2\x82", "65001",
       "qsortt: <stdin>: hGetLine: invalid argument (invalid byte sequence for this encoding)\n",
       1},
  };
  for (auto& c : cases) {
    auto r = testsupport::runProgram({}, withInput(c.input, c.codePage));
    std::string label = testing::PrintToString(c.input) + " cp " + c.codePage;
    // On failure stdout holds the prompt alone.
    EXPECT_EQ(r.out, c.status == 0 ? kPrompt + kResult : kPrompt) << label;
    EXPECT_EQ(r.err, c.err) << label;
    EXPECT_EQ(r.status, c.status) << label;
  }
}

TEST(EndToEndStreams, BrokenPipeOnStdoutEndsQuietly) {
  auto o = withInput("4\n");
  o.stdoutClosedPipe = true;
  auto r = testsupport::runProgram({}, o);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.signal, 0);
}

TEST(EndToEndStreams, InterruptWhileWaitingForTheLine) {
  auto o = withInput("");
  o.closeStdin = false;  // the read waits for a line that never comes
  o.signalToSend = SIGINT;
  o.timeoutSeconds = 20;
  // The signal is sent while no input arrives; status 252 with empty stderr shows the interrupt
  // ended the run and not the timeout.
  auto r = testsupport::runProgram({}, o);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 252);
  EXPECT_EQ(r.err, "");
}

TEST(EndToEndStreams, WriteErrorOnStdoutIsReported) {
  auto o = withInput("4\n");
  o.stdoutPath = "/dev/full";
  auto r = testsupport::runProgram({}, o);
  // A write failure on stdout is an error with status 1, unlike a broken pipe.
  EXPECT_EQ(r.err, "qsortt: <stdout>: hFlush: resource exhausted (No space left on device)\n");
  EXPECT_EQ(r.status, 1);
}
