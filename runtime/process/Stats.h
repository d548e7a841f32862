// Runtime statistics (-t, -s, -S): the command-line echo written when the destination is
// chosen, and the report written at exit.
//
// Owns: the start of the elapsed-time clock and the source of the heap counters. The
// destination itself (mode and descriptor) is in the settings record.
//
// Invariants: the report is written at most once per process, to
// runtimeSettings().statsFd, and only when a statistics option was given.
// Locking: the heap-counter source and the clock start are set at start-up, before any
// other runtime thread exists, and only read afterwards; the report is written by the
// shutting-down thread alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/sched/Counters.h"
#include "runtime/base/Settings.h"
#include "runtime/platform/Cpu.h"

namespace rt {

struct HeapCounters {
  std::uint64_t allocated = 0;  // bytes allocated over the whole run
  std::uint64_t peak = 0;       // most bytes in use at one time
};
using HeapCountersSource = HeapCounters (*)();

// Start-up's heap accounting registers where the report reads its counters; without a
// source the report leaves the heap lines out.
void setHeapCountersSource(HeapCountersSource source);

// Starts the elapsed-time clock of the report; calls after the first change nothing.
void markStatsStart();

// Everything the report shows, gathered at exit.
struct StatsSnapshot {
  double elapsedSeconds = 0;
  platform::CpuTimes cpu;
  SchedulerStats scheduler;
  std::optional<HeapCounters> heap;
};

// The report text for `mode` (never StatsMode::None) in the layout of `settings`.
std::string formatStatsReport(const StatsSnapshot& snapshot, const RuntimeSettings& settings,
                              StatsMode mode);

// Called by start-up at shut-down: writes the report when a statistics option was given.
void writeStatsReport();

// Writes statistics text (the command-line echo, the report) to `fd`. A file that refuses
// it gets the warning line "warning: failed to write statistics file (<the system's text>)":
// a statistics file cut short must not pass for a whole one. (Standard error that refuses
// it is ignored, as for every error line.)
void writeStatsText(int fd, const std::string& text);

}  // namespace rt
