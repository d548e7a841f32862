// Test support: running the program (or the scenario program) as a subprocess.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct RunResult {
  std::string out;   // bytes written to standard output
  std::string err;   // bytes written to standard error
  int status = -1;   // exit status, or -1 when killed by a signal
  int signal = 0;    // the terminating signal, if any
  bool timedOut = false;
  // False when RunOptions::startedWhenMapped was set and the child ended, or was stopped,
  // before it had mapped that file or written a byte: the loader never started the program.
  bool started = true;
};

struct RunOptions {
  std::string stdinData;                       // written to the child's stdin, then closed
  bool closeStdin = true;                      // false: stdin stays open (child may block)
  std::optional<std::string> stdinPath;        // stdin from this file instead (stdinData unused)
  std::map<std::string, std::string> env;      // added to (or replacing in) the environment
  std::vector<std::string> unsetEnv;           // removed from the environment
  std::optional<std::string> argv0;            // argv[0] as the child receives it
  std::optional<std::string> stdoutPath;       // redirect stdout to this file instead of a pipe
  bool stdoutClosedPipe = false;               // stdout is a pipe whose reader already exited
  double timeoutSeconds = 60;                  // the child is killed after this
  // For a program run through a loader (Wine): the program has started once the child has
  // mapped this file (its image, in /proc/<pid>/maps) or written a byte. Until then the
  // child has `startupSeconds`; timeoutSeconds counts from the start. A loaded machine
  // delays the loader's own start-up, before any of the program runs, by many seconds.
  std::string startedWhenMapped;
  double startupSeconds = 180;
  // Sends `signalToSend` once the child has written `signalAfterOutput` to stdout or stderr
  // (or immediately when empty), for interrupt tests.
  int signalToSend = 0;
  std::string signalAfterOutput;
  // Sends it only once the child's main thread waits in this system call (a number from
  // <sys/syscall.h>, e.g. SYS_write), so that the signal finds the call it is meant for.
  long signalInSyscall = -1;
  long signalSyscallFd = -1;  // and, unless -1, with this descriptor as its first argument
  int signalRepeats = 0;      // the signal again, this many times, 0.3 s apart
  double signalRepeatGapSeconds = 0.3;  // or this far apart
  int repeatSignal = 0;                 // the signal repeated, when not signalToSend
  std::optional<std::string> stdinAfterSignal;  // written 0.3 s after the signal, then closed
  // Or, when this is not empty, only once the child has written it this many times to stdout
  // and stderr together (what a signal makes the child write comes late on a loaded machine).
  std::string stdinAfterOutput;
  int stdinAfterOutputCount = 1;
  // Full pipes: stdout or stderr is a pipe filled to the brim before the child starts, so
  // that the child's first write to it blocks; the test reads nothing from it until
  // `drainAfterSeconds` after the signal (or after the start, without one), or until the
  // child has ended. The filler is not part of RunResult::out / err.
  bool stdoutFullPipe = false;
  bool stderrFullPipe = false;
  double drainAfterSeconds = 1;
  // The child starts with SIGINT ignored, as a background job of a non-interactive shell.
  bool sigintIgnored = false;
};

// Runs `path` with `args` (argv[1..]).
RunResult run(const std::string& path, const std::vector<std::string>& args,
              const RunOptions& options = {});

// The program under test and the scenario program. The program is build/qsortt unless
// QSORTT_TEST_PROGRAM names another build of it (the Windows qsortt.exe), which runs through
// QSORTT_TEST_EMULATOR when that is set (tools/wine-run.sh). Such a program's error output
// is given back in this build's form, so that the same expectations apply to both: its
// lines end LF instead of CR LF and begin "qsortt:" instead of "qsortt.exe:" (the Windows
// end-to-end test checks those bytes themselves). RunOptions::argv0 does not reach a
// program run through an emulator. Through an emulator, the timeout counts from the moment
// the emulator has loaded the program (RunOptions::startedWhenMapped); a run that the
// emulator ended before it had loaded the program is run again (twice at most), and one it
// had not loaded within RunOptions::startupSeconds ends with a line on err saying so. Lines
// the emulator itself writes on the program's error stream ("wine client error:...") are
// taken out of err, and shown on the test's own error stream.
RunResult runProgram(const std::vector<std::string>& args, const RunOptions& options = {});
RunResult runScenario(const std::string& scenario, const std::vector<std::string>& extraArgs = {},
                      const RunOptions& options = {});

std::string programPath();
// True when the program under test is another build named by QSORTT_TEST_PROGRAM.
bool programIsReplaced();
std::string scenarioPath();

}  // namespace testsupport
