// Fault injection: makes a chosen call of the platform layer fail, in test builds only.
//
// Owns: the count of calls of each kind the platform layer makes to the system (reads and
// writes of descriptors, opens of output files, mappings of stack space, thread starts,
// futex waits), and the one fault armed for a run. A test arms it through the environment
// of the process it starts:
//
//   QSORTT_FAULT=<kind>:<k>:<error>   the k-th call (from 1) of <kind> fails with <error>
//   QSORTT_FAULT=<kind>:<k>+:<error>  so does every later call of <kind> (a system limit)
//   QSORTT_FAULT_COUNTS=<path>        at exit, the number of calls of each kind goes there
//
// with <kind> one of read, write, open, mmap, thread, futex and <error> one of EINTR,
// EAGAIN, EIO, ENOSPC, ENOMEM, or SHORT (the call moves at most half of what it was asked,
// and at least one byte: a short read or write).
//
// Built only with QSORTT_FAULT_INJECTION (the test presets). In every other build the
// hooks are empty inline functions, so no call site carries a single instruction for them
// (the default build's program is unchanged, see the measurement in docs/runtime.md).
//
// Invariants: each call of a kind is counted once, whichever thread makes it; only calls of
// the armed kind fail by injection, the armed one alone or (with "+") it and every later
// one. The environment is read once, on the first call.
// Locking: the counts are atomics; the armed fault is written once, under the C++ static
// initialisation of a function-local variable.
#pragma once

#include <cstddef>

namespace rt::platform {

enum class FaultSite : int { Read, Write, Open, Mmap, Thread, Futex };
inline constexpr int kFaultSiteCount = 6;

// What an injected fault does to the call.
struct InjectedFault {
  int error = 0;        // the errno the call fails with (0: no failure)
  bool short_ = false;  // the call moves at most half of its bytes instead of failing
};

#if defined(QSORTT_FAULT_INJECTION)

// Counts a call of `site`; the fault to inject into it, if this is the armed call.
InjectedFault nextCall(FaultSite site);

// Writes the counts to QSORTT_FAULT_COUNTS, when set. Called by the process's exit.
void writeFaultCounts();

// The length a short transfer moves instead of `len`.
inline std::size_t shortLength(std::size_t len) {
  return len > 1 ? len / 2 : len;
}

#else

inline InjectedFault nextCall(FaultSite) {
  return {};
}
inline void writeFaultCounts() {}
inline std::size_t shortLength(std::size_t len) {
  return len;
}

#endif

}  // namespace rt::platform
