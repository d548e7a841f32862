// Start-up, shut-down and the top-level handling, observed from outside: each case runs a
// scenario of the scenario program (tests/TestProg.cpp) as its own process and checks the
// exit status and the exact bytes on both streams.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/io/IOError.h"
#include "tests/support/Subprocess.h"

using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::runScenario;

namespace {

const std::string kProg = "qsortt_testprog: ";
const std::string kStackOverflow64k =
    "Stack space overflow: current size 65536 bytes.\nUse `+RTS -Ksize -RTS' to increase it.\n";
const std::string kHeapExhausted1m =
    "Heap exhausted;\nCurrent maximum heap size is 1048576 bytes (1 MB);\n"
    "use `+RTS -M<size>' to increase it.\n";

struct Case {
  std::vector<std::string> args;  // scenario name first
  std::string err;
  int status;
  std::string out = "";
};

// A run ends without joining the runtime's threads, by design; under the thread sanitizer
// that would be reported as a leak in the output the test compares.
RunOptions withoutLeakReports(RunOptions o) {
  if (!o.env.count("TSAN_OPTIONS")) o.env["TSAN_OPTIONS"] = "halt_on_error=1:report_thread_leaks=0";
  return o;
}

RunResult runCase(const std::string& scenario, const std::vector<std::string>& args,
                  const RunOptions& options = {}) {
  return runScenario(scenario, args, withoutLeakReports(options));
}

void expectRun(const Case& c, const RunOptions& options = {}) {
  std::vector<std::string> rest(c.args.begin() + 1, c.args.end());
  RunResult r = runCase(c.args[0], rest, options);
  std::string what = c.args[0] + (rest.empty() ? "" : " " + rest[0]);
  EXPECT_FALSE(r.timedOut) << what;
  EXPECT_EQ(r.err, c.err) << what;
  EXPECT_EQ(r.status, c.status) << what << " (signal " << r.signal << ")";
  EXPECT_EQ(r.out, c.out) << what;
}

std::string ioErrorLine(const char* location, int number) {
  return std::string(location) + ": " + rt::ioErrorKindText(rt::ioErrorKindFromErrno(number)) +
         " (" + std::strerror(number) + ")";
}

}  // namespace

TEST(TopLevelHandler, StatusAndReportOfEachFailureEscapingMain) {
  const Case cases[] = {
      // The text as bytes: low 8 bits, cut at the first zero byte.
      {{"errorcall-wide"}, kProg + "caf\xe9 Ax\n", 1},
      {{"errorcall"}, kProg + "boom\n", 1},
      {{"user-interrupt"}, "", 252},
      // A broken pipe is silent success only on stdout itself.
      {{"ioerror", "stdout", "epipe"}, "", 0},
      {{"ioerror", "epipe"}, kProg + ioErrorLine("hPutStr", EPIPE) + "\n", 1},
      {{"ioerror", "stdout"}, kProg + "<stdout>: " + ioErrorLine("hPutStr", EIO) + "\n", 1},
      {{"bad-alloc"}, kProg + "out of memory\n", 1},
      {{"blocked-forever"}, kProg + "thread blocked indefinitely in an MVar operation\n", 1},
      // A failure raised while handling replaces the first one.
      {{"handler-fails"}, kProg + "second failure\n", 1},
      {{"handler-fails", "overflow", "+RTS", "-K64k"}, kStackOverflow64k, 2},
  };
  for (const auto& c : cases) expectRun(c);
}

TEST(TopLevelHandler, StackOverflowReportsTheConfiguredMaximum) {
  // The output written before the overflow is flushed before the report.
  expectRun({{"overflow-main", "+RTS", "-K64k"}, kStackOverflow64k, 2, "before\r\n"});
  expectRun({{"overflow-main"},
             "Stack space overflow: current size 8388608 bytes.\n"
             "Use `+RTS -Ksize -RTS' to increase it.\n",
             2,
             "before\r\n"});
}

// -K is the stack a task may use, counted from its stack's top, the same for the main task
// and for forked ones, with either kind of stack (segmented in the default build, fixed in
// the others): a recursion a little under it completes, one a little over it raises
// StackOverflow. -k (the first segment's size) changes nothing here, even above -K. (Fixed
// stacks see the depth at the switch points, at the top of each 8 KB frame: the cases over
// the maximum go past it by more than a frame.)
TEST(MaximumStackSize, OneRuleForTheMainTaskAndForkedTasks) {
  const std::string report1m =
      "Stack space overflow: current size 1048576 bytes.\nUse `+RTS -Ksize -RTS' to increase it.\n";
  const std::string report100k =
      "Stack space overflow: current size 100000 bytes.\nUse `+RTS -Ksize -RTS' to increase it.\n";
  const Case cases[] = {
      {{"depth-main", "1000", "+RTS", "-K1m"}, "", 0, "done\r\n"},
      {{"depth-main", "1048", "+RTS", "-K1m"}, report1m, 2},
      {{"depth-forked", "1000", "+RTS", "-K1m"}, "", 0, "done\r\n"},
      {{"depth-forked", "1048", "+RTS", "-K1m"}, report1m, 0, "overflowed\r\n"},
      {{"depth-main", "1000", "+RTS", "-K1m", "-k2m"}, "", 0, "done\r\n"},
      {{"depth-forked", "1048", "+RTS", "-K1m", "-k2m"}, report1m, 0, "overflowed\r\n"},
      {{"depth-main", "80", "+RTS", "-K100000"}, "", 0, "done\r\n"},
      {{"depth-main", "112", "+RTS", "-K100000"}, report100k, 2},
      {{"depth-forked", "80", "+RTS", "-K100000"}, "", 0, "done\r\n"},
      {{"depth-forked", "112", "+RTS", "-K100000"}, report100k, 0, "overflowed\r\n"},
  };
  for (const auto& c : cases) expectRun(c);
}

// The initial stack size is what a task's stack starts at, and what a task that waits with
// shallow frames holds (segmented stacks only: fixed ones reserve the maximum).
TEST(InitialStackSize, IsWhatAWaitingTaskHolds) {
  struct KCase {
    const char* option;
    long atLeast;
    long atMost;
  } cases[] = {{"-k1k", 1024, 2500}, {"-k16k", 16 * 1024, 20 * 1024}};
  for (const auto& c : cases) {
    RunResult r = runCase("blocked-stacks", {"+RTS", c.option});
    EXPECT_EQ(r.status, 0) << c.option;
    if (r.out == "fixed stacks\r\n") GTEST_SKIP() << "fixed stacks in this build";
    const long perTask = std::atol(r.out.c_str());
    EXPECT_GE(perTask, c.atLeast) << c.option;
    EXPECT_LE(perTask, c.atMost) << c.option;
  }
}

TEST(TopLevelHandler, FinalFlushFailureIsTheRunsFailureButABrokenPipeIsNot) {
  RunOptions full;
  full.stdoutPath = "/dev/full";
  expectRun({{"write-and-return"},
             kProg + "<stdout>: hFlush: resource exhausted (No space left on device)\n",
             1},
            full);
  RunOptions closedPipe;
  closedPipe.stdoutClosedPipe = true;
  expectRun({{"write-and-return"}, "", 0}, closedPipe);
}

TEST(ForkedTaskFailures, ReportedWhileTheProcessGoesOn) {
  expectRun({{"failure-forked"}, kProg + "forked boom\n", 0, "main done\r\n"});
  expectRun({{"overflow-forked", "+RTS", "-K64k"}, kStackOverflow64k, 0, "main done\r\n"});
}

TEST(Memory, HeapExhaustedEndsTheRunWith251AndLosesPendingOutput) {
  const Case cases[] = {
      {{"heap-grows", "+RTS", "-M1m"}, kHeapExhausted1m, 251},
      {{"heap-one-request", "+RTS", "-M1m"}, kHeapExhausted1m, 251},
      {{"heap-forked", "+RTS", "-M1m"}, kHeapExhausted1m, 251},
  };
  for (const auto& c : cases) expectRun(c);
}

TEST(Memory, RefusedBySystemOrForRuntimeTables) {
  RunOptions mayReturnNull;  // sanitizer allocators fail a huge request instead of aborting
  mayReturnNull.env = {{"ASAN_OPTIONS", "allocator_may_return_null=1:detect_leaks=0"},
                       {"TSAN_OPTIONS", "allocator_may_return_null=1:report_thread_leaks=0"}};
  RunResult r = runCase("runtime-table-fails", {}, mayReturnNull);
  const std::string report =
      "malloc: failed on request for 4611686018427387904 bytes; message: scenario table\n";
  EXPECT_EQ(r.status, 254);
  // A sanitizer writes a warning of its own before the report.
  ASSERT_GE(r.err.size(), report.size());
  EXPECT_EQ(r.err.substr(r.err.size() - report.size()), report);
#if defined(QSORTT_ASAN) || defined(QSORTT_TSAN)
  GTEST_SKIP() << "an address-space limit cannot be combined with a sanitizer's shadow memory";
#else
  EXPECT_EQ(r.err, report);
  expectRun({{"system-refuses"}, kProg + "out of memory\n", 1});
#endif
}

TEST(Interrupts, DuringStartUp) {
  // The first ends the run as interrupted; a second one in that state ends it at once.
  expectRun({{"interrupt-startup"}, kProg + "interrupted\n", 252});
  expectRun({{"interrupt-startup-twice"}, "", 252});
  // Without the default handler, the system's default action applies.
  RunResult r = runCase("interrupt-unhandled", {"+RTS", "--install-signal-handlers=no", "-RTS"});
  EXPECT_EQ(r.signal, SIGINT);
  EXPECT_EQ(r.err, "");
}

TEST(Interrupts, WhileMainWaitsForItsLine) {
  for (const char* handlers : {"--install-signal-handlers=yes", "--install-signal-handlers=no"}) {
    for (int sig : {SIGINT, SIGQUIT}) {
      RunOptions o;
      o.closeStdin = false;  // the read would wait for ever
      o.signalToSend = sig;
      o.signalAfterOutput = "reading";
      o.timeoutSeconds = 20;
      expectRun({{"read-line", "+RTS", handlers}, "reading\r\n", 252}, o);
    }
  }
}

TEST(Interrupts, WhileMainComputes) {
  // With the timer off nothing ends a time slice; the interrupt must still get through.
  for (const char* tick : {"-V0.02", "-V0"}) {
    for (const char* workers : {"-N1", "-N2"}) {
      RunOptions o;
      o.signalToSend = SIGINT;
      o.signalAfterOutput = "computing";
      o.timeoutSeconds = 20;
      expectRun({{"compute-forever", "+RTS", tick, workers}, "computing\r\n", 252}, o);
    }
  }
}

TEST(Interrupts, AFailureOfTheReadItselfStands) {
  // The interrupt is pending when the read fails at end of input; the read's failure stands.
  expectRun({{"read-fails-interrupted"}, kProg + "<stdin>: hGetLine: end of file\n", 1});
  expectRun({{"read-fails-interrupted", "unmasked"}, "", 252});  // the control
}

// Interrupts racing the end of the main task: the run ends as completed or interrupted,
// never with a crash (the sanitizer builds would report a record read after it was freed).
TEST(Interrupts, RacingTheEndOfTheMainTask) {
  for (int round = 0; round < 30; ++round) {
    RunResult r = runCase("interrupt-as-main-ends", {"+RTS", "-N4", "-RTS"});
    ASSERT_TRUE(r.status == 0 || r.status == 252) << "round " << round << ": status "
                                                    << r.status << " signal " << r.signal
                                                    << "\n" << r.err;
    ASSERT_EQ(r.err, "") << "round " << round;
  }
}

// Every thread start refused (a limit on the number of threads): at -N1 the first thread
// refused is the console event thread, which takes the interrupts and runs the timer; at -N4
// it is a worker thread. Either way the system lacks what the runtime needs to run at all,
// and the run ends the same way: "out of memory", 1.
TEST(Memory, AThreadRefusedAtStartUpIsOutOfMemory) {
#if !defined(QSORTT_FAULT_INJECTION)
  GTEST_SKIP() << "needs a build with fault injection";
#else
  for (const char* workers : {"-N1", "-N4"}) {
    RunOptions o;
    o.env["QSORTT_FAULT"] = "thread:1+:EAGAIN";
    RunResult r = runCase("write-and-return", {"+RTS", workers}, o);
    EXPECT_EQ(r.status, 1) << workers << " signal " << r.signal;
    EXPECT_EQ(r.out, "") << workers;
    EXPECT_EQ(r.err, kProg + "out of memory\n") << workers;
  }
#endif
}

// With several workers the worker threads are started in a chain, each by the one before
// it, while the main task already runs: a start refused there ends the run as out of
// memory (or not at all, should the main task end first). Either way the run ends, with one
// of those two outcomes, and what it wrote is what the program writes. (The scenario forks
// and waits, so the chain is under way long before it ends.)
TEST(Memory, AWorkerThreadRefusedInTheStartChainIsOutOfMemory) {
#if !defined(QSORTT_FAULT_INJECTION)
  GTEST_SKIP() << "needs a build with fault injection";
#else
  const RunResult clean = runCase("live-peak", {"+RTS", "-N4"});
  ASSERT_EQ(clean.status, 0) << clean.err;
  // Thread starts: 1 the event thread, 2 the first worker thread (by the main thread), 3
  // and 4 the chain's.
  for (const char* fault : {"thread:2:EAGAIN", "thread:3:EAGAIN", "thread:4:EAGAIN"}) {
    RunOptions o;
    o.env["QSORTT_FAULT"] = fault;
    RunResult r = runCase("live-peak", {"+RTS", "-N4"}, o);
    EXPECT_FALSE(r.timedOut) << fault;
    EXPECT_LE(r.out.size(), clean.out.size()) << fault;
    EXPECT_EQ(clean.out.compare(0, r.out.size(), r.out), 0) << fault << ": " << r.out;
    if (r.status == 0) {
      EXPECT_EQ(r.out, clean.out) << fault;
      EXPECT_EQ(r.err, "") << fault;
    } else {
      EXPECT_EQ(r.status, 1) << fault << " signal " << r.signal;
      EXPECT_EQ(r.err, kProg + "out of memory\n") << fault;
    }
  }
#endif
}

TEST(InternalError, EndsAbnormallyAfterItsLine) {
  RunResult r = runCase("internal-error", {});
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_EQ(r.err.rfind(kProg + "internal error: scenario fault 7\n", 0), 0u) << r.err;
}
