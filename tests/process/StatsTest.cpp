/*
 * Checks rt::formatStatsReport by formatting one fixed snapshot and searching the text for
 * expected lines or pairs. Summary mode gives a single line. Full mode lists the counters, each
 * worker's busy time and the CPU and elapsed times. Verbose mode begins with the exact Full text
 * and adds the settings and more per-worker detail. With statsMachineReadable set, the output is a
 * list of name/value pairs instead. Clearing the heap source removes every "bytes" line, and only
 * the first 64 workers are listed.
 */
#include "runtime/process/Stats.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/base/Settings.h"

namespace {

// Workers 0 and 1 get different fields and distinct values, so each report column and each
// worker_N pair shows which worker and field it came from.
rt::StatsSnapshot sampleSnapshot() {
  rt::StatsSnapshot snap;
  snap.elapsedSeconds = 1.5;
  snap.cpu = {0.25, 0.125};
  snap.scheduler.tasksForked = 1234;
  snap.scheduler.contextSwitches = 5678901;
  snap.scheduler.slotWaits = 7;
  snap.scheduler.peakLiveTasks = 9;
  snap.scheduler.blockingCalls = 2;
  snap.scheduler.workers = 2;
  snap.scheduler.worker[0].busyNs = 1'000'000'000;
  snap.scheduler.worker[1].busyNs = 2'500'000;
  snap.scheduler.worker[1].slicesEnded = 3;
  snap.scheduler.worker[1].gaveWay = 40;
  snap.scheduler.worker[1].dealt = 5;
  snap.scheduler.worker[0].received = 5;
  snap.scheduler.worker[0].blockingNs = 1'500'000;
  snap.scheduler.worker[1].longestQueue = 17;
  snap.scheduler.peakStacks = 12;
  // 12 × 8,458,240 = 101,498,880, which is the figure the verbose stacks line prints with
  // separators.
  snap.scheduler.peakStackBytes = 12 * 8'458'240;
  snap.scheduler.stuckTasks = 2;
  // The allocated total is printed as "123,456,789 bytes allocated" and the second value as "4,096
  // bytes maximum in use".
  snap.heap = rt::HeapCounters{123456789, 4096};
  return snap;
}

// CPU time is user plus system, 0.25 + 0.125 = 0.375s, printed with three decimals; counts are
// printed with comma separators.
TEST(Stats, SummaryIsOneLine) {
  rt::RuntimeSettings settings;
  EXPECT_EQ(rt::formatStatsReport(sampleSnapshot(), settings, rt::StatsMode::Summary),
            "<<qsortt: 123,456,789 bytes allocated, 1,234 tasks, 5,678,901 switches, 0.375s CPU, "
            "1.500s elapsed>>\n");
}

TEST(Stats, ReportShowsCountersWorkersAndTimes) {
  rt::RuntimeSettings settings;
  rt::StatsSnapshot snap = sampleSnapshot();
  std::string full = rt::formatStatsReport(snap, settings, rt::StatsMode::Full);
  for (const char* expected :
       {"     123,456,789 bytes allocated\n", "           4,096 bytes maximum in use\n",
        "           1,234 tasks forked\n", "       5,678,901 context switches\n",
        "               7 slot waits\n", "               9 tasks alive at most\n", "  Workers: 2\n",
        "    worker   0  busy  1.000000s  tasks run        0\n",
        "    worker   1  busy  0.002500s  tasks run        0\n", "(0.250s user, 0.125s system)",
        "  Elapsed       1.500s\n"}) {
    EXPECT_NE(full.find(expected), std::string::npos) << expected << "\nin\n" << full;
  }
  // Neither the settings nor the scheduling detail appears below Verbose mode.
  EXPECT_EQ(full.find("Settings"), std::string::npos);
  EXPECT_EQ(full.find("Scheduling"), std::string::npos);

  // The detailed report adds the settings in effect.
  std::string verbose = rt::formatStatsReport(snap, settings, rt::StatsMode::Verbose);
  // rfind(full, 0) == 0 holds only when verbose starts with the whole Full report, so Verbose only
  // appends to Full.
  EXPECT_EQ(verbose.rfind(full, 0), 0u);
  // This is the line that default-constructed RuntimeSettings produce.
  EXPECT_NE(verbose.find("1 workers, tick 20 ms, time slice 20 ms (ticks per slice: 1)"),
            std::string::npos)
      << verbose;
  // ... and, per worker, slices ended, tasks that gave way, dealt and received, time in
  // blocking calls and the longest ready queue; for the run, stacks and stuck tasks.
  for (const char* expected :
       {"    worker  slices ended  gave way     dealt  received     blocking  longest queue\n",
        "         0             0         0         0         5    0.001500s              0\n",
        "         1             3        40         5         0    0.000000s             17\n",
        "  Task stacks: 12 in use at most, holding at most 101,498,880 bytes\n",
        "  Stuck tasks found: 2\n"}) {
    EXPECT_NE(verbose.find(expected), std::string::npos) << expected << "\nin\n" << verbose;
  }

  // Without a heap source there are no heap lines; workers beyond those measured are named.
  snap.heap.reset();
  // With 100 workers, only rows 0 through 63 are printed, followed by a note about the unmeasured
  // ones.
  snap.scheduler.workers = 100;
  full = rt::formatStatsReport(snap, settings, rt::StatsMode::Full);
  EXPECT_EQ(full.find("bytes"), std::string::npos);
  EXPECT_NE(full.find("    worker  63  busy"), std::string::npos);
  EXPECT_EQ(full.find("    worker  64"), std::string::npos);
  EXPECT_NE(full.find("(workers beyond 64 are not measured)"), std::string::npos);
  EXPECT_EQ(rt::formatStatsReport(snap, settings, rt::StatsMode::Summary).find("bytes"),
            std::string::npos);
}

TEST(Stats, MachineReadableReportIsAPairList) {
  rt::RuntimeSettings settings;
  settings.statsMachineReadable = true;
  std::string text = rt::formatStatsReport(sampleSnapshot(), settings, rt::StatsMode::Summary);
  // Even in Summary mode the pair list holds every field, including per-worker ones. Numbers carry
  // no separators, worker seconds use six decimals, and the first pair follows " [(" while later
  // pairs start with " ,(".
  EXPECT_EQ(
      text.rfind(" [(\"bytes_allocated\", \"123456789\")\n ,(\"max_bytes_used\", \"4096\")\n", 0),
      0u)
      << text;
  for (const char* pair :
       {" ,(\"worker_1_busy_seconds\", \"0.002500\")\n", " ,(\"worker_1_slices_ended\", \"3\")\n",
        " ,(\"worker_1_gave_way\", \"40\")\n", " ,(\"worker_1_dealt\", \"5\")\n",
        " ,(\"worker_0_received\", \"5\")\n", " ,(\"worker_0_blocking_seconds\", \"0.001500\")\n",
        " ,(\"worker_1_longest_queue\", \"17\")\n", " ,(\"peak_stacks\", \"12\")\n",
        " ,(\"peak_stack_bytes\", \"101498880\")\n",
        " ,(\"stuck_tasks\", \"2\")\n"}) {
    EXPECT_NE(text.find(pair), std::string::npos) << pair << "\nin\n" << text;
  }
  // elapsed_seconds comes last, with three decimals, and is followed by the closing " ]".
  EXPECT_NE(text.find(" ,(\"elapsed_seconds\", \"1.500\")\n ]\n"), std::string::npos) << text;
}

}  // namespace
