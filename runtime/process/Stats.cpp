/*
 * Builds and writes the statistics report at exit. writeStatsReport gathers a StatsSnapshot and
 * hands it to formatStatsReport. The snapshot holds elapsed time since the clock's first read,
 * process CPU times, scheduler counters and, when a source was registered, heap counters.
 * formatStatsReport produces machine-readable pairs, a one-line summary or a multi-line table, and
 * Verbose mode adds scheduling and settings sections. writeStatsText then writes the text to the
 * settings' descriptor. markStatsStart must run early for elapsed time to cover the run, because
 * the clock starts on the first call to startTime.
 */
#include "runtime/process/Stats.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "runtime/process/OptionsText.h"
#include "runtime/base/ErrorLine.h"
#include "runtime/platform/Descriptor.h"
#include "runtime/platform/OutputFile.h"

namespace rt {

namespace {

// Null until setHeapCountersSource runs; while null, writeStatsReport leaves snap.heap empty and
// every layout drops its heap lines.
HeapCountersSource heapSource = nullptr;

constexpr const char* kStatsWriteFailed = "warning: failed to write statistics file (%s)";

using Clock = std::chrono::steady_clock;

Clock::time_point& startTime() {
  // A function-local static is initialised on the first call only, so markStatsStart fixes the
  // start and every later call just reads it; if markStatsStart never ran, elapsed time is
  // measured from the report itself and comes out near zero.
  static Clock::time_point start = Clock::now();
  return start;
}

// 1234567 -> "1,234,567"
std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit that has a multiple of three digits left from it to the end:
    // for 1234567 (7 digits), i=1 leaves 6 and i=4 leaves 3, giving 1,234,567; i=0 is excluded so
    // there is no leading comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Seconds with millisecond resolution: 0.012
std::string decimal3(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", s);
  return buf;
}

std::string seconds(double s) {
  return decimal3(s) + 's';
}

std::string padLeft(const std::string& text, std::size_t width) {
  // Text at or over the width is returned whole, never cut: padLeft("7", 3) gives "  7", while
  // padLeft("12345", 3) stays "12345".
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// Busy and blocking times to the microsecond: a short run's are well below a millisecond.
std::string micros(std::uint64_t ns) {
  char buf[32];
  // Nanoseconds become seconds with six decimals, so 2500000 ns prints as 0.002500.
  std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(ns) / 1e9);
  return buf;
}

// Caps every per-worker loop at kMeasuredWorkers, the size of SchedulerStats::worker: 80 workers
// give 64 rows, 3 workers give 3.
std::uint32_t measuredWorkers(const SchedulerStats& s) {
  return s.workers < static_cast<std::uint32_t>(kMeasuredWorkers)
             ? s.workers
             : static_cast<std::uint32_t>(kMeasuredWorkers);
}

// Heap keys appear only when a heap source supplied counters; each measured worker adds eight keys
// prefixed worker_<n>_, and formatPairList renders the list.
std::string machineReadable(const StatsSnapshot& snap) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (snap.heap) {
    pairs.emplace_back("bytes_allocated", std::to_string(snap.heap->allocated));
    pairs.emplace_back("max_bytes_used", std::to_string(snap.heap->peak));
  }
  const SchedulerStats& s = snap.scheduler;
  pairs.emplace_back("tasks_forked", std::to_string(s.tasksForked));
  pairs.emplace_back("peak_live_tasks", std::to_string(s.peakLiveTasks));
  pairs.emplace_back("context_switches", std::to_string(s.contextSwitches));
  pairs.emplace_back("slot_waits", std::to_string(s.slotWaits));
  pairs.emplace_back("blocking_calls", std::to_string(s.blockingCalls));
  pairs.emplace_back("peak_stacks", std::to_string(s.peakStacks));
  pairs.emplace_back("peak_stack_bytes", std::to_string(s.peakStackBytes));
  pairs.emplace_back("stuck_tasks", std::to_string(s.stuckTasks));
  pairs.emplace_back("workers", std::to_string(s.workers));
  for (std::uint32_t w = 0; w < measuredWorkers(s); ++w) {
    const WorkerStats& ws = s.worker[w];
    const std::string key = "worker_" + std::to_string(w) + "_";
    pairs.emplace_back(key + "busy_seconds", micros(ws.busyNs));
    pairs.emplace_back(key + "tasks_run", std::to_string(ws.tasksRun));
    pairs.emplace_back(key + "slices_ended", std::to_string(ws.slicesEnded));
    pairs.emplace_back(key + "gave_way", std::to_string(ws.gaveWay));
    pairs.emplace_back(key + "dealt", std::to_string(ws.dealt));
    pairs.emplace_back(key + "received", std::to_string(ws.received));
    pairs.emplace_back(key + "blocking_seconds", micros(ws.blockingNs));
    pairs.emplace_back(key + "longest_queue", std::to_string(ws.longestQueue));
  }
  pairs.emplace_back("user_cpu_seconds", decimal3(snap.cpu.userSeconds));
  pairs.emplace_back("system_cpu_seconds", decimal3(snap.cpu.systemSeconds));
  pairs.emplace_back("elapsed_seconds", decimal3(snap.elapsedSeconds));
  return formatPairList(pairs);
}

// -S: what a user tuning -N, -C and -qm looks at, per worker and for the whole run.
std::string schedulingDetail(const SchedulerStats& s) {
  // The padLeft widths in each row (6, 14, 10, 10, 10, 13, 15) match where each header column
  // ends, so numbers right-align under their titles.
  std::string out = "\n  Scheduling:\n";
  out += "    worker  slices ended  gave way     dealt  received     blocking  longest queue\n";
  for (std::uint32_t w = 0; w < measuredWorkers(s); ++w) {
    const WorkerStats& ws = s.worker[w];
    out += "    " + padLeft(std::to_string(w), 6) + padLeft(std::to_string(ws.slicesEnded), 14) +
           padLeft(std::to_string(ws.gaveWay), 10) + padLeft(std::to_string(ws.dealt), 10) +
           padLeft(std::to_string(ws.received), 10) + padLeft(micros(ws.blockingNs) + 's', 13) +
           padLeft(std::to_string(ws.longestQueue), 15) + '\n';
  }
  out += "  Task stacks: " + grouped(s.peakStacks) + " in use at most, holding at most " +
         grouped(s.peakStackBytes) + " bytes\n";
  out += "  Stuck tasks found: " + grouped(s.stuckTasks) + '\n';
  return out;
}

}  // namespace

void setHeapCountersSource(HeapCountersSource source) {
  heapSource = source;
}

void markStatsStart() {
  (void)startTime();
}

std::string formatStatsReport(const StatsSnapshot& snap, const RuntimeSettings& settings,
                              StatsMode mode) {
  // The machine-readable flag overrides the mode: every mode yields the same key/value list.
  if (settings.statsMachineReadable) return machineReadable(snap);

  const SchedulerStats& s = snap.scheduler;
  // CPU time is user plus system, used both by the summary line and by the detailed CPU row.
  double cpu = snap.cpu.userSeconds + snap.cpu.systemSeconds;
  if (mode == StatsMode::Summary) {
    std::string line = "<<qsortt: ";
    if (snap.heap) line += grouped(snap.heap->allocated) + " bytes allocated, ";
    line += grouped(s.tasksForked) + " tasks, " + grouped(s.contextSwitches) + " switches, ";
    line += seconds(cpu) + " CPU, " + seconds(snap.elapsedSeconds) + " elapsed>>\n";
    return line;
  }

  std::string out;
  // Each count line right-aligns its grouped number in 16 columns, so 1,234,567 (9 characters)
  // gets 7 leading spaces.
  auto count = [&out](std::uint64_t n, const char* what) {
    out += padLeft(grouped(n), 16) + ' ' + what + '\n';
  };
  if (snap.heap) {
    count(snap.heap->allocated, "bytes allocated");
    count(snap.heap->peak, "bytes maximum in use");
  }
  count(s.tasksForked, "tasks forked");
  count(s.peakLiveTasks, "tasks alive at most");
  count(s.contextSwitches, "context switches");
  count(s.slotWaits, "slot waits");
  count(s.blockingCalls, "blocking calls");
  out += '\n';
  out += "  Workers: " + std::to_string(s.workers) + '\n';
  for (std::uint32_t w = 0; w < measuredWorkers(s); ++w) {
    out += "    worker " + padLeft(std::to_string(w), 3) + "  busy " +
           padLeft(micros(s.worker[w].busyNs) + 's', 10) + "  tasks run " +
           padLeft(std::to_string(s.worker[w].tasksRun), 8) + '\n';
  }
  // Rows stop at kMeasuredWorkers, so this note tells the reader the worker list above is partial.
  if (s.workers > static_cast<std::uint32_t>(kMeasuredWorkers)) {
    out += "    (workers beyond " + std::to_string(kMeasuredWorkers) + " are not measured)\n";
  }
  out += '\n';
  out += "  CPU time  " + padLeft(seconds(cpu), 10) + "  (" + seconds(snap.cpu.userSeconds) +
         " user, " + seconds(snap.cpu.systemSeconds) + " system)\n";
  out += "  Elapsed   " + padLeft(seconds(snap.elapsedSeconds), 10) + '\n';

  if (mode == StatsMode::Verbose) {
    out += schedulingDetail(s);
    out += '\n';
    out += "  Settings: " + std::to_string(settings.workerCount) + " workers, tick " +
           std::to_string(settings.tickMs) + " ms, time slice " +
           std::to_string(settings.timeSliceMs) +
           " ms (ticks per slice: " + std::to_string(settings.ticksPerSlice) + "), idle interval " +
           std::to_string(settings.idleIntervalMs) + " ms, work sharing " +
           (settings.workSharing ? "on" : "off") + '\n';
    out += "            stacks " + grouped(settings.initialStackBytes) + " to " +
           grouped(settings.maxStackBytes) + " bytes, heap limit " +
           (settings.maxHeapBytes == 0 ? std::string("none")
                                       : grouped(settings.maxHeapBytes) + " bytes") +
           '\n';
  }
  return out;
}

void writeStatsReport() {
  // The report is written at most once per process: exchange returns the old value, so only the
  // first caller to get past the checks goes on.
  static std::atomic<bool> written{false};
  const RuntimeSettings& settings = runtimeSettings();
  // Checked before the once-flag, so a call with no statistics mode or no descriptor does not use
  // up the single write.
  if (settings.statsMode == StatsMode::None || settings.statsFd < 0) return;
  if (written.exchange(true)) return;

  StatsSnapshot snap;
  // Measured on the steady clock, so changes to the wall clock during the run do not change the
  // elapsed time.
  snap.elapsedSeconds = std::chrono::duration<double>(Clock::now() - startTime()).count();
  snap.cpu = platform::processCpuTimes();
  snap.scheduler = schedulerStats();
  if (heapSource != nullptr) snap.heap = heapSource();

  writeStatsText(settings.statsFd, formatStatsReport(snap, settings, settings.statsMode));
}

void writeStatsText(int fd, const std::string& text) {
  // A failed write to descriptor 2 is dropped silently; any other descriptor that refuses the text
  // gets the warning through errorBelch.
  if (platform::writeFully(fd, text) || fd == 2) return;
  // errno is copied at once, before other calls can overwrite it, and that copy is what errorText
  // formats.
  const int error = errno;
  errorBelch(kStatsWriteFailed, platform::errorText(error).c_str());
}

}  // namespace rt
