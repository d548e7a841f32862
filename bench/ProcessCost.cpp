// Process cost: the whole run of qsortt with the budget line "4", from fork to wait, against a
// minimal C program that produces the same output, measured alternately in the same run. The
// C program runs in two builds: as the C compiler links it by default (against the shared C
// library: the reference), and linked statically like qsortt (shown beside it). Reports the
// median wall time of each, the ratios, and each one's peak resident set.
//
//   qsortt_processcost [--runs N] [--program PATH] [--reference PATH]
//                      [--static-reference PATH] [--budget B] [--check]
//                      [-- ARGS for the program, e.g. +RTS -V0 -RTS]
//
// --check makes the exit status 1 when qsortt takes more than 1.3 times the reference's time
// or more than 2 times its peak resident set.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kExpectedOutput = "Digite o numero de threads\r\n[1,2,3,4,5,6,7,8,9]\r\n";

struct Sample {
  double micros = 0;
  long maxRssKb = 0;
  std::string out;
  int status = -1;
};

std::string gInput = "4\n";

Sample runOnce(const std::string& path, const std::vector<std::string>& args) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) {
    std::perror("pipe");
    std::exit(2);
  }
  // The input fits in the pipe: write it before the child starts, as `printf | prog` would.
  if (write(in[1], gInput.data(), gInput.size()) < 0) std::perror("write");
  close(in[1]);

  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  Sample s;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) s.out.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int ws = 0;
  rusage ru{};
  wait4(pid, &ws, 0, &ru);
  auto end = std::chrono::steady_clock::now();
  s.micros = std::chrono::duration<double, std::micro>(end - start).count();
  s.maxRssKb = ru.ru_maxrss;
  s.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 300;
  std::string program = QSORTT_BINARY;
  std::string reference = QSORTT_REFERENCE;
  std::string staticReference = QSORTT_STATIC_REFERENCE;
  bool check = false;
  std::vector<std::string> programArgs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      programArgs.assign(argv + i + 1, argv + argc);
      break;
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--program" && i + 1 < argc) {
      program = argv[++i];
    } else if (a == "--reference" && i + 1 < argc) {
      reference = argv[++i];
    } else if (a == "--static-reference" && i + 1 < argc) {
      staticReference = argv[++i];
    } else if (a == "--budget" && i + 1 < argc) {
      gInput = std::string(argv[++i]) + "\n";
    } else if (a == "--check") {
      check = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--runs N] [--program PATH] [--reference PATH] "
                   "[--static-reference PATH] [--budget B] [--check] [-- ARGS]\n",
                   argv[0]);
      return 2;
    }
  }

  for (const std::string& path : {program, reference, staticReference}) {
    Sample s = runOnce(path, path == program ? programArgs : std::vector<std::string>{});
    if (s.status != 0 || s.out != kExpectedOutput) {
      std::fprintf(stderr, "%s: unexpected run (status %d, output \"%s\")\n", path.c_str(),
                   s.status, s.out.c_str());
      return 2;
    }
  }

  struct Series {
    std::vector<double> times, rssKb;
    void add(const Sample& s) {
      times.push_back(s.micros);
      rssKb.push_back(static_cast<double>(s.maxRssKb));
    }
    double time() const { return median(times); }
    // A run's peak resident set varies with what the kernel happens to map; the median of
    // the per-run peaks is steady where their maximum is not.
    double rss() const { return median(rssKb); }
  };
  Series ours, ref, staticRef;
  for (int i = 0; i < runs; ++i) {
    // Alternate, so that drifts of the machine's load hit all alike.
    ours.add(runOnce(program, programArgs));
    ref.add(runOnce(reference, {}));
    staticRef.add(runOnce(staticReference, {}));
  }

  const double timeRatio = ours.time() / ref.time();
  const double rssRatio = ours.rss() / ref.rss();
  std::printf("runs per program      %d\n", runs);
  std::printf("qsortt        median  %8.1f us   median peak RSS %6.0f KiB\n", ours.time(),
              ours.rss());
  std::printf("C (default)   median  %8.1f us   median peak RSS %6.0f KiB\n", ref.time(),
              ref.rss());
  std::printf("C (static)    median  %8.1f us   median peak RSS %6.0f KiB\n", staticRef.time(),
              staticRef.rss());
  std::printf("ratio qsortt / C (default)   time %.2fx (limit 1.30x)   RSS %.2fx (limit 2.00x)\n",
              timeRatio, rssRatio);
  std::printf("ratio qsortt / C (static)    time %.2fx                 RSS %.2fx\n",
              ours.time() / staticRef.time(), ours.rss() / staticRef.rss());
  if (check && (timeRatio > 1.3 || rssRatio > 2.0)) return 1;
  return 0;
}
