// Processors and processor time, as the operating system reports them.
//
// Owns: nothing; every call asks the system afresh. Used by option processing (a worker
// count chosen automatically), the scheduler (pinning workers) and the statistics report.
//
// Invariants: availableProcessors() is at least 1, whatever the system answers.
// Locking: none; the calls are thread-safe.
#pragma once

namespace rt::platform {

// The number of processors this process may run on: its affinity mask when the system
// reports one, otherwise the processors online.
unsigned availableProcessors();

// Processor time used so far by the whole process (every thread), in seconds.
struct CpuTimes {
  double userSeconds = 0;
  double systemSeconds = 0;
};
CpuTimes processCpuTimes();

// Binds the calling thread to the processor at position `index` (modulo the count) among
// those the process may run on. Returns false when the system refuses; the thread then
// keeps running wherever the system puts it.
bool pinCurrentThreadToProcessor(unsigned index);

}  // namespace rt::platform
