// Clock: the monotonic clock the runtime measures its own times with (busy time, blocking
// calls, how long a task has been in its state, trace time stamps).
//
// Owns: nothing but the reading. CLOCK_MONOTONIC is read through the system's vDSO (no
// system call): tens of nanoseconds, so it is read at the edges of idleness and blocking,
// never on every switch.
// Invariants: never goes back; the same clock on every thread.
// Locking: none.
#pragma once

#include <time.h>

#include <cstdint>

namespace rt::platform {

// Nanoseconds on the monotonic clock (an arbitrary origin, never 0 in practice).
inline std::int64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace rt::platform
