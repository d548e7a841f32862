// CheckedBuild: whether this build carries the runtime's checks.
//
// Owns: the one switch for them. The checks are on in the builds made to find faults (the
// debug, clang, asan and tsan presets define QSORTT_CHECKS) and compiled away in the
// default build, whose speed the benchmarks measure.
// Invariants: RT_CHECKS is 0 or 1.
#pragma once

#if defined(QSORTT_CHECKS) && QSORTT_CHECKS
#define RT_CHECKS 1
#else
#define RT_CHECKS 0
#endif
