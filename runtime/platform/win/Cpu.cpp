// Cpu, on Windows: the processor count is the process's affinity mask (within its processor
// group), else GetSystemInfo's count; processor time is GetProcessTimes'.
#include "runtime/platform/Cpu.h"

#include <windows.h>

#include <cstdint>

namespace rt::platform {

namespace {

// The processors of the process's mask, lowest first; empty when the system does not say.
unsigned maskProcessors(DWORD_PTR mask, int* nth, unsigned index) {
  unsigned count = 0;
  for (int cpu = 0; cpu < static_cast<int>(8 * sizeof mask); ++cpu) {
    if ((mask & (DWORD_PTR{1} << cpu)) == 0) continue;
    if (nth != nullptr && count == index) *nth = cpu;
    ++count;
  }
  return count;
}

double seconds(const FILETIME& t) {
  const std::uint64_t ticks = (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
  return static_cast<double>(ticks) / 1e7;  // 100 ns units
}

}  // namespace

unsigned availableProcessors() {
  DWORD_PTR processMask = 0, systemMask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask)) {
    const unsigned n = maskProcessors(processMask, nullptr, 0);
    if (n >= 1) return n;
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors >= 1 ? info.dwNumberOfProcessors : 1u;
}

CpuTimes processCpuTimes() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return {};
  return {seconds(user), seconds(kernel)};
}

bool pinCurrentThreadToProcessor(unsigned index) {
  DWORD_PTR processMask = 0, systemMask = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask)) return false;
  const unsigned n = maskProcessors(processMask, nullptr, 0);
  if (n == 0) return false;
  int cpu = -1;
  maskProcessors(processMask, &cpu, index % n);
  return cpu >= 0 && SetThreadAffinityMask(GetCurrentThread(), DWORD_PTR{1} << cpu) != 0;
}

}  // namespace rt::platform
