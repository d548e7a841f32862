// Runtime options through the real program: what a user sees on each stream, and the
// exit status. The worker count is observed through the statistics report (-s).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/process/Options.h"
#include "runtime/process/OptionsText.h"
#include "runtime/platform/Cpu.h"
#include "tests/support/Subprocess.h"

namespace {

using testsupport::RunOptions;
using testsupport::runProgram;
using testsupport::RunResult;

// The sorted list; searched with find, so the line end around it does not matter.
const std::string kResult = "[1,2,3,4,5,6,7,8,9]";

RunOptions withInput(std::map<std::string, std::string> env = {}) {
  RunOptions o;
  o.stdinData = "2\n";
  o.env = std::move(env);
  o.unsetEnv = {rt::kOptionsEnvVar};
  return o;
}

// The usage text as the program writes it: one error line per line.
std::string usageText() {
  std::string text;
  for (const auto& line : rt::usageLines()) text += "qsortt: " + line + "\n";
  return text;
}

// The two leading spaces and the newline make the match exact: "  Workers: 2\n" is not found in "
// Workers: 12\n" or "  Workers: 24\n".
std::string workersLine(unsigned n) {
  return "  Workers: " + std::to_string(n) + "\n";
}

TEST(EndToEndOptions, WorkerCountFromCommandLineAndEnvironment) {
  // Plain -N is expected to use every processor, but never more than the runtime's maximum.
  unsigned processors = std::min(rt::platform::availableProcessors(), rt::kMaxWorkerCount);
  // The cases show the rules: without -N there is one worker, trailing text after the number
  // ("-N4x") is ignored, the command line's -N2 overrides the environment's -N3, and after --RTS a
  // "+RTS" belongs to the program.
  struct Case {
    std::vector<std::string> args;
    const char* env;
    unsigned workers;
  } cases[] = {
      {{"+RTS", "-s"}, nullptr, 1},
      {{"+RTS", "-N2", "-s", "-RTS"}, nullptr, 2},
      {{"+RTS", "-N", "-s"}, nullptr, processors},
      {{"+RTS", "-N4x", "-s"}, nullptr, 4},
      {{"+RTS", "-N2", "-RTS"}, "-N3 -s", 2},
      {{"--RTS", "+RTS", "-N2"}, "-s", 1},
  };
  for (const auto& c : cases) {
    // The trace names the arguments and the environment value, so a failing case can be told
    // apart.
    SCOPED_TRACE(::testing::PrintToString(c.args) + " env " + (c.env ? c.env : "(unset)"));
    RunOptions o = withInput();
    if (c.env) o.env[rt::kOptionsEnvVar] = c.env;
    RunResult r = runProgram(c.args, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(kResult), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(workersLine(c.workers)), std::string::npos) << r.err;
  }
}

TEST(EndToEndOptions, EchoNamesProgramAndRuntimeArguments) {
  RunOptions o = withInput({{rt::kOptionsEnvVar, "-qm"}});
  o.argv0 = "qsortt";
  // "--RTS" hands "+RTS -N2" to the program as plain arguments, so only -s and the environment's
  // -qm reach the runtime.
  RunResult r = runProgram({"a", "+RTS", "-s", "-RTS", "--RTS", "+RTS", "-N2"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  // A prefix check, since rfind at 0 matches only at the start: the echo lists the program name,
  // its arguments, then the runtime arguments with the environment's before the command line's,
  // and a trailing space.
  EXPECT_EQ(r.err.rfind("qsortt a +RTS -N2 +RTS -qm -s \n", 0), 0u) << r.err;
  // One worker, since -N2 went to the program.
  EXPECT_NE(r.err.find(workersLine(1)), std::string::npos) << r.err;
}

TEST(EndToEndOptions, ErrorsWithUsageEndBeforeThePrompt) {
  struct Case {
    std::vector<std::string> args;
    std::string messages;
  } cases[] = {
      {{"+RTS", "-N0"}, "qsortt: bad value for -N\n"},
      {{"+RTS", "-N-2", "-RTS"}, "qsortt: bad value for -N\n"},
      {{"+RTS", "-Nx"}, "qsortt: bad value for -N\n"},
      {{"+RTS", "-N", "4"}, "qsortt: unexpected RTS argument: 4\n"},
      {{"+RTS", "-N2", "foo"}, "qsortt: unexpected RTS argument: foo\n"},
      {{"+RTS", "-?"}, ""},
      {{"+RTS", "-Dx", "-q"},
       "qsortt: the flag -Dx requires the program to be built with -debug\n"
       "qsortt: incomplete RTS option: -q\n"},
      {{"+RTS", "-s/nonexistent-dir/stats"},
       "qsortt: Can't open stats file /nonexistent-dir/stats\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Empty stdout shows the run ended before the prompt, though an input line was supplied.
    RunResult r = runProgram(c.args, withInput());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Every message is kept and the usage follows all of them; "-?" gives the usage alone.
    EXPECT_EQ(r.err, c.messages + usageText());
  }
}

// These errors end parsing at once: the message stands without usage, messages before it are kept,
// and arguments after it ("-Ny") are never examined.
TEST(EndToEndOptions, ErrorsThatStopWriteTheMessageAlone) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"+RTS", "-A1k"},
       "qsortt: error in RTS option -A1k: size outside allowed range (4096 - 2147483647)\n"},
      {{"+RTS", "-m150"}, "qsortt: bad RTS option: -m150\n"},
      {{"+RTS", "-Nx", "-K0", "-Ny"},
       "qsortt: bad value for -N\n"
       "qsortt: error in RTS option -K0: size outside allowed range (1 - 4294967295)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = runProgram(c.args, withInput());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// --info writes to stdout and ends with status 0 before the prompt.
TEST(EndToEndOptions, InfoDescribesTheRuntimeAndExits) {
  RunResult r = runProgram({"+RTS", "--info"}, withInput());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, rt::runtimeInfoText());
  EXPECT_EQ(r.err, "");

  // Earlier messages stand; later arguments are not examined.
  r = runProgram({"+RTS", "-Nx", "--info", "-Ny"}, withInput());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, rt::runtimeInfoText());
  EXPECT_EQ(r.err, "qsortt: bad value for -N\n");
}

TEST(EndToEndOptions, ThirtyOneRuntimeArgumentsButNotThirtyTwo) {
  std::vector<std::string> args{"+RTS"};
  // Thirty -qm plus the environment's -qa make exactly 31 runtime arguments; one more -qm makes
  // 32.
  for (int i = 0; i < 30; ++i) args.push_back("-qm");
  RunOptions o = withInput({{rt::kOptionsEnvVar, "-qa"}});
  RunResult r = runProgram(args, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(kResult), std::string::npos);

  args.push_back("-qm");
  r = runProgram(args, o);
  // abort() ends the program with SIGABRT, and the Windows one (run in its place) with 3.
  if (testsupport::programIsReplaced()) {
    EXPECT_EQ(r.status, 3);
  } else {
    EXPECT_EQ(r.signal, SIGABRT);
  }
  EXPECT_EQ(r.out, "");
  // Only the start of stderr is fixed; more text may follow the message.
  EXPECT_EQ(r.err.rfind("qsortt: internal error: too many RTS arguments (max 31)\n", 0), 0u)
      << r.err;
}

TEST(EndToEndOptions, StatisticsFileHoldsEchoAndReport) {
  // A fresh directory, so the file name cannot clash with an earlier run.
  char dirTemplate[] = "/tmp/qsortt-stats-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  std::string path = std::string(dirTemplate) + "/stats.txt";

  RunOptions o = withInput();
  o.argv0 = "qsortt";
  RunResult r = runProgram({"+RTS", "-S" + path, "-N3"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  // With -S and a path, the echo and report go to the file and stderr stays empty.
  EXPECT_EQ(r.err, "");
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // The file starts with the same echo line written to stderr under -s.
  EXPECT_EQ(text.str().rfind("qsortt +RTS -S" + path + " -N3 \n", 0), 0u) << text.str();
  EXPECT_NE(text.str().find(workersLine(3)), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("tasks forked"), std::string::npos) << text.str();
  unlink(path.c_str());
  rmdir(dirTemplate);
}

}  // namespace
