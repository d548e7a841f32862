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

#include <cstdlib>
#include <string>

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

// A second interrupt while the first one still waits for the pipe ends the process at once.
TEST(EndToEndInterrupt, ASecondInterruptEndsABlockedExitAtOnce) {
  RunOptions o = interrupted();
  o.stdinData = "3\n";
  o.stdoutFullPipe = true;
  o.signalInSyscall = SYS_write;
  o.signalSyscallFd = 1;
  o.signalRepeats = 1;
  o.drainAfterSeconds = 60;  // never, unless the process has ended
  RunResult r = runProgram({}, o);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 252) << "signal " << r.signal;
  EXPECT_EQ(r.err, "");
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
