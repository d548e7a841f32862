// RecordCensus: in checked builds, how many tasks have not ended, and how many slot records
// and task stacks are in use, so that a test can see that a scheduler left none behind.
//
// Owns: three counts: tasks, raised when a task is made and lowered when it has finished
// and given back what it held (a reference to its record may outlive that); slot records,
// raised when made and lowered when freed; stacks, raised when taken from the pool and
// lowered when given back. Only the checked builds (RT_CHECKS) keep them: the
// default build's forks pay nothing for them.
// Invariants: each count is the number of its kind in use (a pooled stack is not in use).
// Locking: atomics.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/base/Assert.h"

namespace rt {

struct RecordCounts {
  std::int64_t tasks = 0;
  std::int64_t slots = 0;
  std::int64_t stacks = 0;
};

// Whether this build keeps the census (recordsInUse() is all zeros otherwise).
constexpr bool kRecordCensus = RT_CHECKS;

RecordCounts recordsInUse();

namespace census {
#if RT_CHECKS
extern std::atomic<std::int64_t> tasks, slots, stacks;
inline void add(std::atomic<std::int64_t>& count, int delta) {
  count.fetch_add(delta, std::memory_order_relaxed);
}
#define RT_CENSUS(kind, delta) ::rt::census::add(::rt::census::kind, delta)
#else
#define RT_CENSUS(kind, delta) ((void)0)
#endif
}  // namespace census

}  // namespace rt
