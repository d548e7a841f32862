// The program under injected faults: every call of the platform layer that a budget-4 run
// makes (reads, writes, the statistics file's open, stack mappings, thread starts, futex
// waits) is made to fail in turn, with each error that call can meet, and the run must end
// as documented: either as if nothing had happened, or with the report and status of the
// failure, its output written at most once and never cut short without a report, and never
// hanging. The calls are counted in a clean run first (QSORTT_FAULT_COUNTS), then the k-th
// call of each kind fails (QSORTT_FAULT=<kind>:<k>:<error>). Needs a build with fault
// injection (the test presets).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/io/IOError.h"
#include "tests/support/Subprocess.h"

using testsupport::RunOptions;
using testsupport::RunResult;

namespace {

const std::string kPrompt = "Digite o numero de threads\r\n";
const std::string kResult = "[1,2,3,4,5,6,7,8,9]\r\n";

// Futex waits vary from run to run (they depend on timing); the first few are enough. An
// injected failure of a wait is a return before the wake-up whatever its error, so one
// error covers them.
constexpr long kMostFutexCalls = 4;

struct Site {
  const char* kind;
  std::vector<const char*> errors;
};

const Site kSites[] = {
    {"read", {"EINTR", "SHORT", "EAGAIN", "EIO", "ENOMEM"}},
    {"write", {"EINTR", "SHORT", "EAGAIN", "EIO", "ENOSPC"}},
    {"open", {"EINTR", "ENOSPC", "ENOMEM"}},
    {"mmap", {"ENOMEM"}},
    {"thread", {"EAGAIN"}},
    {"futex", {"EINTR"}},
};

int errnoOf(const std::string& name) {
  static const std::map<std::string, int> numbers = {{"EINTR", EINTR},   {"EAGAIN", EAGAIN},
                                                     {"EIO", EIO},       {"ENOSPC", ENOSPC},
                                                     {"ENOMEM", ENOMEM}, {"SHORT", 0}};
  return numbers.at(name);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class FaultTable : public ::testing::Test {
 protected:
  void SetUp() override {
#if !defined(QSORTT_FAULT_INJECTION)
    GTEST_SKIP() << "needs a build with fault injection";
#endif
    char tmpl[] = "/tmp/qsortt-faults-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    stats_ = dir_ + "/stats";
  }
  void TearDown() override {
    if (dir_.empty()) return;
    std::remove(stats_.c_str());
    std::remove((dir_ + "/counts").c_str());
    rmdir(dir_.c_str());
  }

  RunResult runWith(const std::map<std::string, std::string>& env) {
    RunOptions o;
    o.stdinData = "4\n";
    o.timeoutSeconds = 30;
    o.env = env;
    o.env["TSAN_OPTIONS"] = "halt_on_error=1:report_thread_leaks=0";
    std::remove(stats_.c_str());
    return testsupport::runProgram({"+RTS", "-S" + stats_, "-RTS"}, o);
  }

  std::map<std::string, long> cleanCounts() {
    const std::string path = dir_ + "/counts";
    RunResult r = runWith({{"QSORTT_FAULT_COUNTS", path}});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, long> counts;
    std::istringstream in(readFile(path));
    std::string kind;
    long n;
    while (in >> kind >> n) counts[kind] = n;
    return counts;
  }

  // What the run shows is one of the outcomes its fault may have: none at all, or the
  // failure's documented report and status. The reason why not, or "".
  std::string judge(const RunResult& r, const std::string& error) {
    if (r.timedOut) return "hangs";
    const std::string all = kPrompt + kResult;
    if (r.out.size() > all.size() || all.compare(0, r.out.size(), r.out) != 0)
      return "stdout is not (a part of) the output, once: " + r.out;
    const std::string stats = readFile(stats_);
    const int number = errnoOf(error);
    const std::string kind =
        number != 0 ? rt::ioErrorKindText(rt::ioErrorKindFromErrno(number)) : "";
    const std::string why = number != 0 ? std::string(" (") + std::strerror(number) + ")" : "";
    if (r.status == 0) {
      if (r.out != all) return "success with output missing: " + r.out;
      if (occurrences(stats, "+RTS -S") > 1) return "statistics echoed twice: " + stats;
      // The statistics file may be cut short by the fault, but never silently.
      const bool whole = occurrences(stats, "+RTS -S") == 1 && occurrences(stats, "Elapsed") == 1;
      if (whole && r.err.empty()) return "";
      if (r.err == "qsortt: warning: failed to write statistics file" + why + "\n") return "";
      return "success with a report, or the statistics cut short: " + r.err + stats;
    }
    const std::vector<std::pair<int, std::string>> reports = {
        {1, "qsortt: <stdin>: hGetLine: " + kind + why + "\n"},
        {1, "qsortt: <stdout>: hFlush: " + kind + why + "\n"},
        {1, "qsortt: out of memory\n"},
    };
    for (const auto& [status, report] : reports)
      if (r.status == status && r.err == report) return "";
    if (r.status == 1 && r.err.rfind("qsortt: Can't open stats file " + stats_ + "\n", 0) == 0)
      return "";
    return "status " + std::to_string(r.status) + " signal " + std::to_string(r.signal) +
           " report: " + r.err;
  }

  std::string dir_, stats_;
};

// The reports, each in a run of its own: the program's failures (a budget that is no
// number, end of input), the runtime's own (stack overflow, heap exhausted, the tables, an
// interrupt at start-up, a forked task's failure), option errors and the usage text, and the
// information request on stdout.
struct ReportScene {
  const char* name;
  bool scenario;  // a scene of the scenario program, else the program itself
  std::vector<std::string> args;
  std::string input;
  bool statusOwnsStdout;  // the status depends on stdout's flush: no row with every write refused
};

const ReportScene kReportScenes[] = {
    {"no parse", false, {}, "x\n", false},
    {"end of input", false, {}, "", false},
    {"option error", false, {"+RTS", "-Nx", "-RTS"}, "3\n", false},
    {"usage text", false, {"+RTS", "-?", "-RTS"}, "3\n", false},
    {"information", false, {"+RTS", "--info", "-RTS"}, "3\n", false},
    {"stack overflow", true, {"overflow-main", "+RTS", "-K64k"}, "", false},
    {"heap exhausted", true, {"heap-grows", "+RTS", "-M1m"}, "", false},
    {"runtime tables", true, {"runtime-table-fails"}, "", false},
    {"interrupted", true, {"interrupt-startup"}, "", false},
    {"forked failure", true, {"failure-forked"}, "", true},
};

// A sanitizer's own lines ("==<pid>==WARNING: ...", before the tables' report) are not the
// runtime's: they are left out of what is compared.
std::string withoutSanitizerLines(const std::string& err) {
  std::string kept;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("==", 0) != 0) kept += line + "\n";
  return kept;
}

class ReportFaults : public FaultTable {
 protected:
  RunResult runScene(const ReportScene& scene, const std::map<std::string, std::string>& env) {
    RunOptions o;
    o.stdinData = scene.input;
    o.timeoutSeconds = 30;
    o.env = env;
    // Sanitizer allocators fail a huge request instead of aborting (the tables' scene).
    o.env["ASAN_OPTIONS"] = "allocator_may_return_null=1:detect_leaks=0";
    o.env["TSAN_OPTIONS"] = "allocator_may_return_null=1:halt_on_error=1:report_thread_leaks=0";
    RunResult r;
    if (scene.scenario) {
      std::vector<std::string> rest(scene.args.begin() + 1, scene.args.end());
      r = testsupport::runScenario(scene.args[0], rest, o);
    } else {
      r = testsupport::runProgram(scene.args, o);
    }
    r.err = withoutSanitizerLines(r.err);
    return r;
  }
};

}  // namespace

// Each write of each report, interrupted in turn (EINTR: a signal came), leaves the run as
// it was: every byte on both streams, once, and the same status. With every write refused
// the report is lost, silently, and the status still stands.
TEST_F(ReportFaults, EveryWriteOfEveryReportInterruptedInTurn) {
  const std::string countsPath = dir_ + "/counts";
  for (const ReportScene& scene : kReportScenes) {
    std::remove(countsPath.c_str());
    const RunResult clean = runScene(scene, {{"QSORTT_FAULT_COUNTS", countsPath}});
    ASSERT_FALSE(clean.timedOut) << scene.name;
    std::istringstream counts(readFile(countsPath));
    std::string kind;
    long n = 0, writes = -1;
    while (counts >> kind >> n)
      if (kind == "write") writes = n;
    ASSERT_GE(writes, 1) << scene.name << ": its report is one of the writes counted";
    for (long k = 1; k <= writes; ++k) {
      const std::string fault = "write:" + std::to_string(k) + ":EINTR";
      const RunResult r = runScene(scene, {{"QSORTT_FAULT", fault}});
      EXPECT_FALSE(r.timedOut) << scene.name << " " << fault;
      EXPECT_EQ(r.status, clean.status) << scene.name << " " << fault;
      EXPECT_EQ(r.signal, clean.signal) << scene.name << " " << fault;
      EXPECT_EQ(r.err, clean.err) << scene.name << " " << fault;
      EXPECT_EQ(r.out, clean.out) << scene.name << " " << fault;
    }
    if (scene.statusOwnsStdout) continue;
    const RunResult refused = runScene(scene, {{"QSORTT_FAULT", "write:1+:ENOSPC"}});
    EXPECT_FALSE(refused.timedOut) << scene.name;
    EXPECT_EQ(refused.status, clean.status) << scene.name << ", every write refused";
    EXPECT_EQ(refused.signal, clean.signal) << scene.name << ", every write refused";
    EXPECT_EQ(refused.err, "") << scene.name << ", every write refused";
  }
}

TEST_F(FaultTable, EveryCallOfABudget4RunFailsInTurn) {
  const std::map<std::string, long> counts = cleanCounts();
  ASSERT_GE(counts.at("read"), 1);
  ASSERT_GE(counts.at("write"), 2);  // the statistics file and stdout at least
  ASSERT_EQ(counts.at("open"), 1);
  ASSERT_GE(counts.at("thread"), 1);
  for (const Site& site : kSites) {
    long calls = counts.at(site.kind);
    if (std::string(site.kind) == "futex") calls = std::min(calls, kMostFutexCalls);
    for (long k = 1; k <= calls; ++k) {
      for (const char* error : site.errors) {
        const std::string fault = std::string(site.kind) + ":" + std::to_string(k) + ":" + error;
        RunResult r = runWith({{"QSORTT_FAULT", fault}});
        EXPECT_EQ(judge(r, error), "") << fault;
      }
    }
  }
}
