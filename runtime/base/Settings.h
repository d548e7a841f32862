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
  std::uint32_t workerCount = 1;        // -N; 1 .. kMaxWorkerCount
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
  bool statsMachineReadable = false;    // --machine-readable: the report as key/value pairs
  int traceFd = -1;                     // -l (trace builds): where the trace goes; -1 = none
  std::uint64_t allocAreaBytes = 512 * 1024;  // -A
  std::uint64_t suggestedHeapBytes = 0;       // -H<size>
  bool suggestedHeapAuto = false;             // -H alone
  double minFreeHeapPercent = 3;              // -m
  double oldGenFactor = 2;                    // -F
  std::uint32_t generations = 2;              // -G
  bool compactAlways = false;                 // -c alone
  double compactThresholdPercent = 30;        // -c<n>
  bool markRegionOldest = false;              // -w
  bool noSqueezeUpdates = false;              // -Z
  bool bellOnCollection = false;              // -B
  bool heapProfileByType = false;             // -h, -hT
  bool parallelCollection = true;             // -qg alone (or -g1) turns it off
  std::int32_t parallelCollectionGen = 0;     // -qg<n>
  bool collectionLoadBalancing = true;        // -qb alone turns it off
  std::int32_t loadBalancingGen = 1;          // -qb<n>
  bool collectorThreadsWait = false;          // -qw
  std::uint32_t maxLocalSparks = 4096;        // -e; 1 .. kMaxLocalSparks
  std::uint64_t heapBaseAddress = 0;          // -xb<hex>
};

// Upper bounds of the counts that option processing accepts.
inline constexpr std::uint32_t kMaxWorkerCount = 256;
inline constexpr std::uint32_t kMaxLocalSparks = 1u << 24;

namespace detail {
// Constant-initialised and trivially destructible: there is nothing to construct before the
// first reader and nothing is destroyed at exit, so worker threads may read it then.
extern constinit RuntimeSettings gRuntimeSettings;
}  // namespace detail

// The process's settings record (read on every fork: a plain global, no guard).
inline RuntimeSettings& runtimeSettings() { return detail::gRuntimeSettings; }

}  // namespace rt
