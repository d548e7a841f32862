// Looking inside a run through the binaries: the statistics are exact at exit for any
// worker count, and SIGUSR2 writes a task dump while the run goes on.
#include <signal.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/Subprocess.h"

namespace {

using testsupport::RunOptions;
using testsupport::RunResult;

// The pairs of a --machine-readable report: ("key", "value") lines.
std::map<std::string, std::string> pairsOf(const std::string& text) {
  std::map<std::string, std::string> pairs;
  static const std::regex pair(R"re(\("([a-z0-9_]+)", "([^"]*)"\))re");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pair); it != std::sregex_iterator();
       ++it)
    pairs[(*it)[1]] = (*it)[2];
  return pairs;
}

// The forks quickSortT makes for `budget` on the program's list: two for every call with a
// non-empty list and a budget above 1 (the program's own rule, replayed on the list).
std::uint64_t forksOf(const std::vector<int>& xs, long budget) {
  if (xs.empty() || budget <= 1) return 0;
  std::vector<int> smaller, greater;
  for (std::size_t i = 1; i < xs.size(); ++i) (xs[i] <= xs[0] ? smaller : greater).push_back(xs[i]);
  return 2 + forksOf(smaller, budget - 1) + forksOf(greater, budget - 1);
}

std::map<std::string, std::string> programStats(const std::string& workers,
                                                const std::string& budget, bool sharing = true) {
  RunOptions options;
  options.stdinData = budget + "\n";
  std::vector<std::string> args = {"+RTS", workers, "-s", "--machine-readable"};
  if (!sharing) args.push_back("-qm");
  RunResult r = testsupport::runProgram(args, options);
  EXPECT_EQ(r.status, 0) << r.err;
  return pairsOf(r.err);
}

// The program's forks are fixed by its budget, and so are the bytes it allocates. Its peak
// of live tasks depends on the schedule, with or without work sharing: it lies between two
// (the main task and a child) and every task. (Without sharing every task stays on the first
// worker, but the main task runs only on the main thread, and a child may still be ending
// on the thread the worker was handed to when the main task forks the next one: 3 instead
// of one worker's 2 at budget 2, about one run in a hundred, before the counts were split
// per worker as after.) The exact peaks are checked on a scene that fixes them (below).
TEST(EndToEndStatistics, TheProgramsCountsAreExactForEveryWorkerCount) {
  const std::vector<int> list = {2, 9, 5, 7, 1, 3, 4, 8, 6};
  for (const char* budget : {"2", "4", "1000000"}) {
    SCOPED_TRACE(budget);
    const std::string forks = std::to_string(forksOf(list, std::stol(budget)));
    const auto one = programStats("-N1", budget);
    EXPECT_EQ(one.at("tasks_forked"), forks);
    for (const char* workers : {"-N2", "-N8"}) {
      SCOPED_TRACE(workers);
      const auto shared = programStats(workers, budget);
      EXPECT_EQ(shared.at("tasks_forked"), forks);
      EXPECT_EQ(shared.at("bytes_allocated"), one.at("bytes_allocated"));
      const auto unshared = programStats(workers, budget, /*sharing=*/false);
      EXPECT_EQ(unshared.at("tasks_forked"), forks);
      for (const auto* run : {&shared, &unshared}) {
        const std::uint64_t peak = std::stoull(run->at("peak_live_tasks"));
        EXPECT_GE(peak, forks == "0" ? 1u : 2u);
        EXPECT_LE(peak, 1 + std::stoull(forks));
      }
    }
  }
}

// 51 tasks alive at once (each has run), then all ending together on whichever workers:
// the peaks are exact, whatever the worker count and however the ends interleave.
TEST(EndToEndStatistics, PeaksAreExactWhenTasksEndOnEveryWorker) {
  for (const char* workers : {"-N1", "-N2", "-N8"}) {
    SCOPED_TRACE(workers);
    RunResult r =
        testsupport::runScenario("live-peak", {"+RTS", workers, "-S", "--machine-readable"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto pairs = pairsOf(r.err);
    EXPECT_EQ(pairs.at("tasks_forked"), "70");
    EXPECT_EQ(pairs.at("peak_live_tasks"), "51");
    EXPECT_EQ(pairs.at("peak_stacks"), "51");
    // The 50 forked tasks held a stack of at least the initial size (1 KB) each at once.
    EXPECT_GE(std::stoull(pairs.at("peak_stack_bytes")), 50u * 1024u);
    EXPECT_EQ(pairs.at("stuck_tasks"), "0");
    // Every task that ran ran on some worker: 71 tasks, each started at least once.
    std::uint64_t started = 0;
    for (int w = 0; pairs.count("worker_" + std::to_string(w) + "_tasks_run"); ++w)
      started += std::stoull(pairs.at("worker_" + std::to_string(w) + "_tasks_run"));
    EXPECT_EQ(std::to_string(started), pairs.at("context_switches"));
    EXPECT_GE(started, 71u);
  }
}

// SIGUSR2 while tasks are in every state: the dump lists each, the workers and the one
// computing without switch points, and the run goes on to its normal end. The scene is set
// by timing (the scenario lets its tasks settle for 300 ms, and a worker answers within
// 100 ms): on a loaded machine a task may not be in its state yet, or a worker's thread may
// not run in time, so the scene is played up to three times, and one complete dump passes.
TEST(EndToEndTaskDump, SigusrTwoListsEveryTaskAndTheRunGoesOn) {
  const std::vector<const char*> expected = {
      R"(qsortt_testprog: task dump: 4 workers, 5 tasks alive, \d+ listed\n)",
      R"(  task 1 \(main\): waiting on slot 0x[0-9a-f]+ for \d+\.\d{3}s\n)",
      R"(  task \d+: waiting on slot 0x[0-9a-f]+ for \d+\.\d{3}s, parent 1\n)",
      R"(  task \d+: in a blocking call \(from worker \d\) for \d+\.\d{3}s, parent 1\n)",
      R"(  task \d+: running on worker \d for \d+\.\d{3}s, parent 1\n)",
      R"(  worker \d: \d+ ready, running task \d+, served by (qsortt-w\d+|the main thread)\n)",
      R"(  worker \d: 0 ready, running task \d+, served by qsortt-w\d+, no answer in 100 ms: )"
      R"(its running task computes without reaching a switch point\n)"};
  std::string dumps;
  bool complete = false;
  for (int attempt = 0; attempt < 3 && !complete; ++attempt) {
    RunOptions options;
    options.closeStdin = false;
    options.signalToSend = SIGUSR2;
    options.signalAfterOutput = "ready";
    options.stdinAfterSignal = "";  // then the reader sees the end of its input
    RunResult r =
        testsupport::runScenario("dump-scene", {"no-switch", "+RTS", "-N4", "-RTS"}, options);
    // Whatever the scene, the run goes on to its end.
    EXPECT_EQ(r.status, 0) << r.err;
    complete = true;
    for (const char* line : expected)
      complete = complete && std::regex_search(r.err, std::regex(line));
    // The task of the worker that did not answer is the one alive and not listed.
    std::smatch header, silent;
    if (complete &&
        std::regex_search(r.err, header, std::regex(R"((\d+) tasks alive, (\d+) listed)")) &&
        std::regex_search(r.err, silent, std::regex(R"(running task (\d+), served by \S+, no answer)"))) {
      EXPECT_EQ(std::stoi(header[1]), std::stoi(header[2]) + 1) << r.err;
      EXPECT_EQ(r.err.find("  task " + silent[1].str() + ":"), std::string::npos) << r.err;
      EXPECT_GT(std::stoi(silent[1]), 1) << r.err;
    }
    dumps += r.err + "\n";
  }
  EXPECT_TRUE(complete) << "no complete dump in three runs:\n" << dumps;
}

// The program waiting at its prompt, dumped twice 0.3 s apart (or more, on a loaded
// machine): each dump reads the clock when it is taken, so the wait grows from one dump to
// the next and has lasted 0.3 s at least by the second, although no fork or wait has
// started the timer.
TEST(EndToEndTaskDump, TheWaitAtThePromptIsTimedToTheDump) {
  RunOptions options;
  options.closeStdin = false;
  options.signalToSend = SIGUSR2;
  options.signalInSyscall = SYS_read;  // (the prompt waits in the pipe until the exit)
  options.signalSyscallFd = 0;
  options.signalRepeats = 1;
  options.stdinAfterSignal = "4\n";
  options.stdinAfterOutput = "task dump:";  // the line comes only once both dumps are out
  options.stdinAfterOutputCount = 2;
  RunResult r = testsupport::runProgram({}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  static const std::regex wait(
      R"(task 1 \(main\): in a blocking call \(from worker 0\) for (\d+)\.(\d{3})s)");
  std::vector<int> waitsMs;
  for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), wait);
       it != std::sregex_iterator(); ++it)
    waitsMs.push_back(std::stoi((*it)[1]) * 1000 + std::stoi((*it)[2]));
  ASSERT_EQ(waitsMs.size(), 2u) << r.err;
  EXPECT_GT(waitsMs[1], waitsMs[0]) << r.err;
  EXPECT_GE(waitsMs[1], 290) << r.err;  // (each stamp is whole milliseconds)
}

}  // namespace
