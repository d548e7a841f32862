// Runtime settings: one record per process.
//
// Owns: every setting of the scheduler, start-up and the other runtime options, with its
// default. Option processing writes the record once at start-up, before the scheduler
// starts; afterwards it is read-only, so readers take no lock.
//
// Invariants: after option processing, the derived timer fields are consistent:
// tickMs == 0 implies timeSliceMs == idleIntervalMs == heapSampleMs == 0, and
// ticksPerSlice == timeSliceMs / tickMs otherwise.
#pragma once

#include <cstdint>
#include <string>

namespace rt {

enum class StatsMode : std::uint8_t { None, Summary /* -t */, Full /* -s */, Verbose /* -S */ };

struct RuntimeSettings {
  // --- scheduler -------------------------------------------------------------------
  std::uint32_t workerCount = 1;        // -N
  std::int64_t timeSliceMs = 20;        // -C
  std::int64_t tickMs = 20;             // -V; 0 switches the timer off
  std::int64_t idleIntervalMs = 300;    // -I; 0 switches the stuck-task check off
  std::int64_t ticksPerSlice = 1;       // derived: timeSliceMs / tickMs
  bool workSharing = true;              // -qm turns it off
  bool pinWorkers = false;              // -qa
  std::uint64_t initialStackBytes = 1024;            // -k
  std::uint64_t maxStackBytes = 8ull * 1024 * 1024;  // -K

  // --- start-up ----------------------------------------------------------------------
  std::uint64_t maxHeapBytes = 0;       // -M; 0 = unlimited
  bool installSignalHandlers = true;    // --install-signal-handlers=yes|no

  // --- memory, statistics, profiling (accepted; effects are the runtime's own) --------
  std::int64_t heapSampleMs = 100;      // -i
  std::int64_t ticksPerSample = 5;      // derived
  StatsMode statsMode = StatsMode::None;
  int statsFd = -1;                     // where the statistics report goes; -1 = none
};

// The process's settings record. Never destroyed, so worker threads may read it at exit.
RuntimeSettings& runtimeSettings();

}  // namespace rt
