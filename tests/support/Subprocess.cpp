#include "tests/support/Subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace testsupport {

std::string programPath() { return QSORTT_BINARY; }
std::string scenarioPath() { return QSORTT_TESTPROG; }

namespace {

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
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  if (o.stdoutPath) {
    posix_spawn_file_actions_addopen(&fa, 1, o.stdoutPath->c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  } else {
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  }
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);

  // The child starts with default signal dispositions and an empty mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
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
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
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

  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long>(o.timeoutSeconds * 1000));
  bool outOpen = !o.stdoutClosedPipe && !o.stdoutPath, errOpen = true;
  if (o.stdoutClosedPipe || o.stdoutPath) {
    if (!o.stdoutClosedPipe) close(outPipe[0]);
  }
  bool signalSent = o.signalToSend == 0;
  if (!signalSent && o.signalAfterOutput.empty()) {
    usleep(100 * 1000);
    kill(pid, o.signalToSend);
    signalSent = true;
  }
  while (outOpen || errOpen) {
    pollfd fds[2];
    int nf = 0;
    if (outOpen) fds[nf++] = {outPipe[0], POLLIN, 0};
    if (errOpen) fds[nf++] = {errPipe[0], POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      r.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    int pr = poll(fds, nf, static_cast<int>(std::min<long>(left, 100)));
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
    if (!signalSent && (r.out.find(o.signalAfterOutput) != std::string::npos ||
                        r.err.find(o.signalAfterOutput) != std::string::npos)) {
      usleep(50 * 1000);  // let the child reach its blocking read
      kill(pid, o.signalToSend);
      signalSent = true;
    }
  }
  if (inPipe[1] >= 0) close(inPipe[1]);
  int ws = 0;
  while (true) {
    pid_t w = waitpid(pid, &ws, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      r.timedOut = true;
      kill(pid, SIGKILL);
      waitpid(pid, &ws, 0);
      break;
    }
    usleep(1000);
  }
  if (WIFEXITED(ws)) {
    r.status = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    r.signal = WTERMSIG(ws);
  }
  return r;
}

RunResult runProgram(const std::vector<std::string>& args, const RunOptions& options) {
  return run(programPath(), args, options);
}

RunResult runScenario(const std::string& scenario, const std::vector<std::string>& extraArgs,
                      const RunOptions& options) {
  std::vector<std::string> args{scenario};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  return run(scenarioPath(), args, options);
}

}  // namespace testsupport
