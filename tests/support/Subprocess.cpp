#include "tests/support/Subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

std::string programPath() {
  const char* replaced = std::getenv("QSORTT_TEST_PROGRAM");
  return replaced != nullptr && *replaced != '\0' ? replaced : QSORTT_BINARY;
}

bool programIsReplaced() { return programPath() != QSORTT_BINARY; }
std::string scenarioPath() { return QSORTT_TESTPROG; }

namespace {

using Clock = std::chrono::steady_clock;

// Fills the pipe's write end until it would block; the number of bytes written.
std::size_t fillPipe(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const std::string block(4096, 'x');
  std::size_t total = 0;
  for (;;) {
    ssize_t n = write(fd, block.data(), block.size());
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  // Single bytes fill what a whole block no longer fits into.
  while (write(fd, "x", 1) == 1) ++total;
  fcntl(fd, F_SETFL, flags);
  return total;
}

// True when the process's main thread waits in system call `number`, with `fd` as its first
// argument unless `fd` is -1.
bool waitsInSyscall(pid_t pid, long number, long fd) {
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  char buf[64] = {};
  ssize_t n = read(file, buf, sizeof buf - 1);
  close(file);
  // "running" while it runs, else the call's number and arguments.
  if (n <= 0 || buf[0] < '0' || buf[0] > '9') return false;
  char* end = nullptr;
  if (std::strtol(buf, &end, 10) != number) return false;
  return fd < 0 || std::strtol(end, nullptr, 16) == fd;
}

// True while signal `sig` sent to the process waits to be taken (ShdPnd in its status): the
// kernel merges a second one sent meanwhile into it, so a repeat waits for this to clear.
bool signalPending(pid_t pid, int sig) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  char buf[4096] = {};
  ssize_t n = read(file, buf, sizeof buf - 1);
  close(file);
  if (n <= 0) return false;
  const char* line = std::strstr(buf, "ShdPnd:");
  if (line == nullptr) return false;
  const unsigned long long mask = std::strtoull(line + 7, nullptr, 16);
  return (mask >> (sig - 1)) & 1;
}

// True when the process has mapped `path` (a canonical path) into its address space.
bool hasMapped(pid_t pid, const std::string& path) {
  const std::string maps = "/proc/" + std::to_string(pid) + "/maps";
  int file = open(maps.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = read(file, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(file);
  return text.find(" " + path + "\n") != std::string::npos;
}

std::vector<std::string> buildEnv(const RunOptions& o) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    auto eq = s.find('=');
    if (eq == std::string::npos) continue;
    env[s.substr(0, eq)] = s.substr(eq + 1);
  }
  for (auto& name : o.unsetEnv) env.erase(name);
  for (auto& [k, v] : o.env) env[k] = v;
  std::vector<std::string> out;
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

RunResult run(const std::string& path, const std::vector<std::string>& args,
              const RunOptions& o) {
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
    throw std::runtime_error("pipe");

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (o.stdinPath) {
    posix_spawn_file_actions_addopen(&fa, 0, o.stdinPath->c_str(), O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  }
  if (o.stdoutPath) {
    posix_spawn_file_actions_addopen(&fa, 1, o.stdoutPath->c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  } else {
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  }
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  const std::size_t outFiller = o.stdoutFullPipe ? fillPipe(outPipe[1]) : 0;
  const std::size_t errFiller = o.stderrFullPipe ? fillPipe(errPipe[1]) : 0;

  // The child starts with default signal dispositions and an empty mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  if (o.sigintIgnored) sigdelset(&all, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argvS;
  argvS.push_back(o.argv0 ? *o.argv0 : path);
  for (auto& a : args) argvS.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto envS = buildEnv(o);
  std::vector<char*> envp;
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);

  if (o.stdoutClosedPipe) close(outPipe[0]);  // the reader is gone before the child starts

  pid_t pid;
  // A signal ignored by the parent stays ignored across the spawn unless reset to default:
  // this process ignores SIGINT for the moment of the spawn.
  struct sigaction ignoreInt {};
  struct sigaction oldInt {};
  ignoreInt.sa_handler = SIG_IGN;
  if (o.sigintIgnored) sigaction(SIGINT, &ignoreInt, &oldInt);
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  if (o.sigintIgnored) sigaction(SIGINT, &oldInt, nullptr);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + strerror(rc));

  RunResult r;
  // Feed stdin.
  {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, nullptr);
    size_t off = 0;
    while (off < o.stdinData.size()) {
      ssize_t n = write(inPipe[1], o.stdinData.data() + off, o.stdinData.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    if (o.closeStdin) {
      close(inPipe[1]);
      inPipe[1] = -1;
    }
  }

  const auto start = Clock::now();
  auto after = [](Clock::time_point from, double seconds) {
    return from + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  };
  // Through a loader, the timeout counts from the program's start (RunOptions::startedWhenMapped).
  bool started = o.startedWhenMapped.empty();
  auto deadline = after(start, started ? o.timeoutSeconds : o.startupSeconds);
  auto lookForStart = [&] {
    if (started) return;
    if (r.out.empty() && r.err.empty() && !hasMapped(pid, o.startedWhenMapped)) return;
    started = true;
    deadline = after(Clock::now(), o.timeoutSeconds);
  };
  bool outOpen = !o.stdoutClosedPipe && !o.stdoutPath, errOpen = true;
  if (o.stdoutClosedPipe || o.stdoutPath) {
    if (!o.stdoutClosedPipe) close(outPipe[0]);
  }
  bool signalSent = o.signalToSend == 0;
  int repeatsLeft = o.signalRepeats;
  Clock::time_point signalAt = start;
  auto sendSignal = [&] {
    kill(pid, o.signalToSend);
    signalSent = true;
    signalAt = Clock::now();
  };
  if (!signalSent && o.signalAfterOutput.empty() && o.signalInSyscall < 0) {
    usleep(100 * 1000);
    sendSignal();
  }
  const auto pause = std::chrono::milliseconds(300);
  const auto repeatGap =
      std::chrono::microseconds(static_cast<long>(o.signalRepeatGapSeconds * 1e6));
  Clock::time_point lastSignal = signalAt;
  bool stdinWritten = !o.stdinAfterSignal;
  bool ended = false;  // the child has ended (reaped below)
  int ws = 0;
  auto childEnded = [&] {
    if (!ended && waitpid(pid, &ws, WNOHANG) == pid) ended = true;
    return ended;
  };
  while (outOpen || errOpen) {
    lookForStart();
    const auto now = Clock::now();
    // A full pipe is left alone until its drain time or the child's end.
    const bool draining =
        (signalSent && now >= signalAt + std::chrono::milliseconds(
                                             static_cast<long>(o.drainAfterSeconds * 1000))) ||
        childEnded();
    const bool readOut = outOpen && (!o.stdoutFullPipe || draining);
    const bool readErr = errOpen && (!o.stderrFullPipe || draining);
    pollfd fds[2];
    int nf = 0;
    if (readOut) fds[nf++] = {outPipe[0], POLLIN, 0};
    if (readErr) fds[nf++] = {errPipe[0], POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    if (left <= 0) {
      r.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    const bool watching = !signalSent && o.signalInSyscall >= 0;
    int pr = poll(fds, nf, static_cast<int>(std::min<long>(left, nf == 0 || watching ? 10 : 100)));
    if (pr < 0) continue;
    for (int i = 0; i < nf; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      bool isOut = outOpen && fds[i].fd == outPipe[0];
      if (n <= 0) {
        close(fds[i].fd);
        (isOut ? outOpen : errOpen) = false;
      } else {
        (isOut ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
    if (watching && waitsInSyscall(pid, o.signalInSyscall, o.signalSyscallFd)) {
      usleep(20 * 1000);  // the call is under way; it stays there while nobody reads
      sendSignal();
      lastSignal = signalAt;
    }
    if (!signalSent && o.signalInSyscall < 0 &&
        (r.out.find(o.signalAfterOutput) != std::string::npos ||
         r.err.find(o.signalAfterOutput) != std::string::npos)) {
      usleep(50 * 1000);  // let the child reach its blocking read
      sendSignal();
      lastSignal = signalAt;
    }
    // Repeats closer together than the loop goes round are sent here, one after another.
    while (signalSent && o.signalToSend != 0 && repeatsLeft > 0 && !ended) {
      const auto due = lastSignal + repeatGap;
      if (Clock::now() < due) {
        if (repeatGap >= std::chrono::milliseconds(5)) break;
        std::this_thread::sleep_until(due);
      }
      const int repeat = o.repeatSignal != 0 ? o.repeatSignal : o.signalToSend;
      // A repeat sent before the child has taken the one before would be merged into it.
      for (int waited = 0; waited < 1000 && signalPending(pid, repeat) && !childEnded(); ++waited)
        usleep(1000);
      kill(pid, repeat);
      lastSignal = Clock::now();
      --repeatsLeft;
    }
    auto occurrences = [&](const std::string& text) {
      int n = 0;
      for (const std::string* s : {&r.out, &r.err})
        for (size_t at = s->find(text); at != std::string::npos; at = s->find(text, at + 1)) ++n;
      return n;
    };
    const bool stdinDue =
        o.stdinAfterOutput.empty()
            ? Clock::now() >= signalAt + pause
            : repeatsLeft == 0 && occurrences(o.stdinAfterOutput) >= o.stdinAfterOutputCount;
    if (signalSent && !stdinWritten && stdinDue) {
      const std::string& more = *o.stdinAfterSignal;
      for (size_t off = 0; off < more.size();) {
        ssize_t n = write(inPipe[1], more.data() + off, more.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      close(inPipe[1]);
      inPipe[1] = -1;
      stdinWritten = true;
    }
  }
  if (inPipe[1] >= 0) close(inPipe[1]);
  while (!ended) {
    lookForStart();
    if (childEnded()) break;
    if (Clock::now() > deadline) {
      r.timedOut = true;
      kill(pid, SIGKILL);
      waitpid(pid, &ws, 0);
      break;
    }
    usleep(1000);
  }
  // The filler written before the child started comes first on its stream.
  r.out.erase(0, std::min(outFiller, r.out.size()));
  r.err.erase(0, std::min(errFiller, r.err.size()));
  r.started = started || !r.out.empty() || !r.err.empty();
  if (WIFEXITED(ws)) {
    r.status = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    r.signal = WTERMSIG(ws);
  }
  return r;
}

namespace {

// "qsortt.exe: ...\r\n" lines as "qsortt: ...\n".
std::string inThisBuildsForm(const std::string& err) {
  std::string out;
  out.reserve(err.size());
  const std::string windowsName = "qsortt.exe";
  for (std::size_t at = 0; at < err.size();) {
    std::size_t end = err.find('\n', at);
    std::string line = err.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const bool ended = end != std::string::npos;
    if (ended && !line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, windowsName.size(), windowsName) == 0) line.replace(0, windowsName.size(), "qsortt");
    out += line;
    if (ended) out += '\n';
    at = ended ? end + 1 : err.size();
  }
  return out;
}

// The lines the emulator's own client library wrote on the program's error stream, taken
// out: Wine prints "wine client error:<thread>: <call>: <reason>" when one of the process's
// threads loses its link to Wine's server (seen: "sendmsg: Socket operation on non-socket"),
// about once in a few hundred short runs on a loaded machine, in builds of the program from
// before and after the changes that were suspected, with the program's output and status
// right. They are not the program's words; each one taken out is shown on the test's own
// error stream.
std::string withoutEmulatorLines(const std::string& err) {
  static const std::string kWineClientError = "wine client error:";
  std::string out;
  for (std::size_t at = 0; at < err.size();) {
    const std::size_t end = err.find('\n', at);
    const std::size_t next = end == std::string::npos ? err.size() : end + 1;
    const std::string line = err.substr(at, next - at);
    if (line.compare(0, kWineClientError.size(), kWineClientError) == 0) {
      std::fprintf(stderr, "[the emulator's own line taken out of the program's errors: %s]\n",
                   line.substr(0, line.find_last_not_of("\r\n") + 1).c_str());
    } else {
      out += line;
    }
    at = next;
  }
  return out;
}

}  // namespace

RunResult runProgram(const std::vector<std::string>& args, const RunOptions& options) {
  if (!programIsReplaced()) return run(programPath(), args, options);
  RunResult r;
  const char* emulator = std::getenv("QSORTT_TEST_EMULATOR");
  if (emulator != nullptr && *emulator != '\0') {
    std::vector<std::string> emulated{programPath()};
    emulated.insert(emulated.end(), args.begin(), args.end());
    RunOptions o = options;
    o.argv0.reset();
    char* image = realpath(programPath().c_str(), nullptr);
    if (image != nullptr) o.startedWhenMapped = image;
    std::free(image);
    // The loader may fail to start the program at all on a loaded machine: that run told
    // nothing about the program, so it is made again. (A program that ran is never rerun.)
    for (int attempt = 1;; ++attempt) {
      r = run(emulator, emulated, o);
      if (r.started || r.timedOut || attempt == 3 || o.startedWhenMapped.empty()) break;
      std::fprintf(stderr, "[the emulator ended (status %d, signal %d) before it had loaded %s; "
                           "run again]\n", r.status, r.signal, o.startedWhenMapped.c_str());
    }
    r.err = withoutEmulatorLines(r.err);
    if (!r.started && r.timedOut)
      r.err += "[the emulator had not loaded the program after " +
               std::to_string(static_cast<int>(o.startupSeconds)) + " s]\n";
  } else {
    r = run(programPath(), args, options);
  }
  r.err = inThisBuildsForm(r.err);
  return r;
}

RunResult runScenario(const std::string& scenario, const std::vector<std::string>& extraArgs,
                      const RunOptions& options) {
  std::vector<std::string> args{scenario};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  return run(scenarioPath(), args, options);
}

}  // namespace testsupport
