// Interrupts around every call that may block: the read of the budget line, the final write
// to a pipe nobody reads, the statistics file's open on a FIFO nobody opens, and the option
// errors' write to a full standard error. Before the program's handler is in place an
// interrupt gets the system's default action (the process ends by the signal); once it is
// in place, status 252. Nothing may hang, and no interrupt may be lost.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/Subprocess.h"

using testsupport::RunOptions;
using testsupport::runProgram;
using testsupport::RunResult;

namespace {

const std::string kPrompt = "Digite o numero de threads\r\n";
const std::string kResult = "[1,2,3,4,5,6,7,8,9]\r\n";

RunOptions interrupted(int sig = SIGINT) {
  RunOptions o;
  o.signalToSend = sig;
  o.timeoutSeconds = 20;
  return o;
}

// A FIFO in a fresh folder of its own, removed with the folder at the end of the test.
struct Fifo {
  std::string dir, path;
  Fifo() {
    char tmpl[] = "/tmp/qsortt-fifo-XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/f";
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
  }
  ~Fifo() {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
};

}  // namespace

TEST(EndToEndInterrupt, WhileTheMainTaskWaitsForItsLine) {
  for (int sig : {SIGINT, SIGQUIT}) {
    RunOptions o = interrupted(sig);
    o.closeStdin = false;  // the line never comes
    o.signalInSyscall = SYS_read;
    o.signalSyscallFd = 0;
    RunResult r = runProgram({}, o);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 252) << "signal " << r.signal;
    EXPECT_EQ(r.err, "");
  }
}

// The result goes to a pipe that is full and that nobody reads: the final flush blocks.
// The interrupt ends the write (or takes effect when it returns); the output still pending
// is flushed before the exit, once, when the pipe drains.
TEST(EndToEndInterrupt, DuringTheFinalWriteToAFullPipe) {
  for (int sig : {SIGINT, SIGQUIT}) {
    for (const char* workers : {"-N1", "-N2"}) {
      RunOptions o = interrupted(sig);
      o.stdinData = "3\n";
      o.stdoutFullPipe = true;
      o.signalInSyscall = SYS_write;
      o.signalSyscallFd = 1;
      o.drainAfterSeconds = 0.5;
      RunResult r = runProgram({"+RTS", workers, "-RTS"}, o);
      EXPECT_FALSE(r.timedOut);
      EXPECT_EQ(r.status, 252) << workers << " signal " << r.signal;
      EXPECT_EQ(r.out, kPrompt + kResult) << workers;
      EXPECT_EQ(r.err, "");
    }
  }
}

// A second interrupt while the exit waits for a full pipe (the final flush, or the report
// of a failure) ends the process at once, whether it comes long after the first or hard on
// its heels. (Two SIGINTs both pending before the event thread takes the first are one to
// the system, so the test sends the second only once the first has been taken.)
TEST(EndToEndInterrupt, ASecondInterruptEndsABlockedExitAtOnce) {
  struct Case {
    const char* input;
    bool stderrFull;  // else stdout is the full pipe
    double gapSeconds;
  };
  const Case cases[] = {
      {"3\n", false, 0.3},
      {"3\n", false, 0.0015},
      {"x\n", true, 0.3},  // the report waits
      {"x\n", true, 0.0015},
  };
  for (const Case& c : cases) {
    RunOptions o = interrupted();
    o.stdinData = c.input;
    (c.stderrFull ? o.stderrFullPipe : o.stdoutFullPipe) = true;
    o.signalInSyscall = SYS_write;
    o.signalSyscallFd = c.stderrFull ? 2 : 1;
    o.signalRepeats = 1;
    o.signalRepeatGapSeconds = c.gapSeconds;
    o.drainAfterSeconds = 60;  // never, unless the process has ended
    RunResult r = runProgram({}, o);
    const std::string what = std::string(c.input) + (c.stderrFull ? " stderr" : " stdout") +
                             " full, gap " +
                             std::to_string(static_cast<long>(c.gapSeconds * 1e6)) + " us";
    EXPECT_FALSE(r.timedOut) << what;
    EXPECT_EQ(r.status, 252) << what << ": signal " << r.signal;
    if (!c.stderrFull) {
      EXPECT_EQ(r.err, "") << what;
    }
  }
}

// A second interrupt (or a storm of them) while nothing is stuck changes nothing: the exit
// the first one began completes, with the prompt flushed. A pair 1.5 ms apart used to end
// the process before its flush in most runs at -N8, so each scene runs many times.
TEST(EndToEndInterrupt, ASecondInterruptLetsAnExitThatIsNotStuckComplete) {
  struct Case {
    const char* name;
    int first, then;
    int repeats;
    double gapSeconds;
    const char* workers;
    int rounds;
  };
  const Case cases[] = {
      {"two SIGINTs", SIGINT, SIGINT, 1, 0.0015, "-N8", 30},
      {"SIGQUIT then SIGINT", SIGQUIT, SIGINT, 1, 0.0015, "-N8", 30},
      {"two SIGINTs", SIGINT, SIGINT, 1, 0.0015, "-N1", 10},
      {"a storm of SIGINTs", SIGINT, SIGINT, 50, 0.0001, "-N8", 30},
  };
  for (const Case& c : cases) {
    int lost = 0;
    for (int round = 0; round < c.rounds; ++round) {
      RunOptions o = interrupted(c.first);
      o.repeatSignal = c.then;
      o.signalRepeats = c.repeats;
      o.signalRepeatGapSeconds = c.gapSeconds;
      o.closeStdin = false;  // the line never comes
      o.signalInSyscall = SYS_read;
      o.signalSyscallFd = 0;
      RunResult r = runProgram({"+RTS", c.workers, "-RTS"}, o);
      EXPECT_FALSE(r.timedOut) << c.name;
      EXPECT_EQ(r.status, 252) << c.name << " " << c.workers << ": signal " << r.signal;
      EXPECT_EQ(r.err, "") << c.name;
      if (r.out != kPrompt) ++lost;
    }
    EXPECT_EQ(lost, 0) << c.name << " at " << c.workers << ": the prompt lost in " << lost
                       << " of " << c.rounds << " runs";
  }
}

// A report that waits on a full standard error is written whole after the drain, whatever
// signal comes meanwhile, and its status stands: the interrupt comes too late to change
// either, and the signal that wakes the main thread out of a call (SIGUSR1, which anyone
// may send) interrupts only the write, which goes on.
TEST(EndToEndInterrupt, AReportWaitingOnAFullStderrIsWrittenWholeWhateverSignalComes) {
  const std::string dir = [] {
    char tmpl[] = "/tmp/qsortt-report-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  const std::string longLine = dir + "/line";
  {
    std::string line(10u << 20, '1');
    line += '\n';
    FILE* f = fopen(longLine.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(line.data(), 1, line.size(), f);
    fclose(f);
  }
  struct Scene {
    const char* name;
    std::vector<std::string> args;
    std::string input;  // or the long line's file, when empty
    std::string report;
    int status;
    std::string out;
    bool beforeHandlers;  // an interrupt then gets the system's default action
  };
  const std::string heapReport =
      "Heap exhausted;\nCurrent maximum heap size is 1048576 bytes (1 MB);\n"
      "use `+RTS -M<size>' to increase it.\n";
  const Scene scenes[] = {
      {"no parse", {}, "x\n", "qsortt: Prelude.read: no parse\n", 1, kPrompt, false},
      {"no parse -N4", {"+RTS", "-N4", "-RTS"}, "x\n", "qsortt: Prelude.read: no parse\n", 1,
       kPrompt, false},
      {"end of input", {}, "", "qsortt: <stdin>: hGetLine: end of file\n", 1, kPrompt, false},
      {"heap exhausted", {"+RTS", "-M1m", "-RTS"}, "", heapReport, 251, "", false},
      {"option error", {"+RTS", "-Nx", "-RTS"}, "3\n", "", 1, "", true},
  };
  for (const Scene& scene : scenes) {
    for (int sig : {SIGINT, SIGUSR1, SIGQUIT}) {
      if (scene.beforeHandlers && sig != SIGUSR1) continue;  // WhileOptionErrorsGoToAFullStderr
      RunOptions o = interrupted(sig);
      if (scene.input.empty() && scene.status == 251) {
        o.stdinPath = longLine;
      } else {
        o.stdinData = scene.input;
      }
      o.stderrFullPipe = true;
      o.signalInSyscall = SYS_write;
      o.signalSyscallFd = 2;
      o.drainAfterSeconds = 0.5;
      RunResult r = runProgram(scene.args, o);
      const std::string what = std::string(scene.name) + ", signal " + std::to_string(sig);
      EXPECT_FALSE(r.timedOut) << what;
      EXPECT_EQ(r.status, scene.status) << what << ": signal " << r.signal;
      if (scene.report.empty()) {
        // The option error, then the usage text: as a run that nothing disturbs writes them.
        RunOptions calm;
        calm.stdinData = scene.input;
        const std::string whole = runProgram(scene.args, calm).err;
        ASSERT_NE(whole.find("qsortt: Usage: "), std::string::npos) << whole;
        EXPECT_EQ(r.err, whole) << what;
      } else {
        EXPECT_EQ(r.err, scene.report) << what;
      }
      EXPECT_EQ(r.out, scene.out) << what;
    }
  }
  std::remove(longLine.c_str());
  rmdir(dir.c_str());
}

// Before the program's handler is in place, the system's default action ends the process
// (the runtime's own handler is not in place either while options are processed).
TEST(EndToEndInterrupt, WhileStartUpOpensTheStatisticsFileOnAFifo) {
  Fifo fifo;
  RunOptions o = interrupted();
  o.stdinData = "3\n";
  o.signalInSyscall = SYS_openat;
  RunResult r = runProgram({"+RTS", "-S" + fifo.path, "-RTS"}, o);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.signal, SIGINT) << "status " << r.status;
  EXPECT_EQ(r.out, "");
}

TEST(EndToEndInterrupt, WhileOptionErrorsGoToAFullStderr) {
  for (int sig : {SIGINT, SIGQUIT}) {
    RunOptions o = interrupted(sig);
    o.stderrFullPipe = true;
    o.signalInSyscall = SYS_write;
    o.signalSyscallFd = 2;
    o.drainAfterSeconds = 60;  // never, unless the process has ended
    RunResult r = runProgram({"+RTS", "-Nx", "-RTS"}, o);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, sig) << "status " << r.status;
    EXPECT_EQ(r.out, "");
  }
}

// A background job of a non-interactive shell starts with SIGINT ignored; it stays so.
TEST(EndToEndInterrupt, ASigintIgnoredAtStartStaysIgnored) {
  RunOptions o = interrupted();
  o.sigintIgnored = true;
  o.closeStdin = false;
  o.signalInSyscall = SYS_read;
  o.signalSyscallFd = 0;
  o.stdinAfterSignal = "3\n";  // the run goes on and reads its line
  RunResult r = runProgram({}, o);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << "signal " << r.signal;
  EXPECT_EQ(r.out, kPrompt + kResult);
  EXPECT_EQ(r.err, "");
}
