/*
 * Reports the processors this process may use and the time it has consumed, and pins threads, by
 * asking the kernel on every call. affinityMask builds the ordered list of allowed processors.
 * availableProcessors counts that list, and pinCurrentThreadToProcessor indexes into it, so both
 * see the same processors.
 */
#include "runtime/platform/Cpu.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace rt::platform {

namespace {

// The process's affinity mask. The fixed cpu_set_t covers 1024 processors; larger
// machines answer EINVAL to it, so the set grows until the kernel accepts it.
bool affinityMask(std::vector<int>& processors) {
  // Sizes tried are CPU_SETSIZE, then twice that, up to 65536; any error other than EINVAL, or
  // running past the limit, makes callers fall back.
  for (int count = CPU_SETSIZE; count <= (1 << 16); count *= 2) {
    cpu_set_t* set = CPU_ALLOC(count);
    if (set == nullptr) return false;
    size_t size = CPU_ALLOC_SIZE(count);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      processors.clear();
      for (int cpu = 0; cpu < count; ++cpu) {
        if (CPU_ISSET_S(cpu, size, set)) processors.push_back(cpu);
      }
      CPU_FREE(set);
      // An empty mask counts as failure, so callers never divide by or index an empty list.
      return !processors.empty();
    }
    int error = errno;
    CPU_FREE(set);
    if (error != EINVAL) return false;
  }
  return false;
}

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

unsigned availableProcessors() {
  std::vector<int> processors;
  if (affinityMask(processors)) return static_cast<unsigned>(processors.size());
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  // A failed or zero answer from sysconf still yields 1.
  return online >= 1 ? static_cast<unsigned>(online) : 1u;
}

CpuTimes processCpuTimes() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return {};
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

bool pinCurrentThreadToProcessor(unsigned index) {
  std::vector<int> processors;
  if (!affinityMask(processors)) return false;
  // With allowed processors {2, 5, 7}, index 4 gives 4 % 3 = 1, so processor 5.
  int cpu = processors[index % processors.size()];
  // The set is sized to hold the chosen processor number.
  cpu_set_t* set = CPU_ALLOC(cpu + 1);
  if (set == nullptr) return false;
  size_t size = CPU_ALLOC_SIZE(cpu + 1);
  CPU_ZERO_S(size, set);
  CPU_SET_S(cpu, size, set);
  bool ok = sched_setaffinity(0, size, set) == 0;  // 0 = the calling thread
  CPU_FREE(set);
  return ok;
}

}  // namespace rt::platform
