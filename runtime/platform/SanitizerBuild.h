// SanitizerBuild: whether this build runs under AddressSanitizer or ThreadSanitizer.
//
// Owns: the one test for it, so that every unit that must behave differently under a
// sanitizer (the fiber annotations of the context switch, the stack sizes of runtime
// threads, where the main task's stack lives) asks the same question.
// Invariants: RT_ASAN and RT_TSAN are 0 or 1; RT_SANITIZED is 1 when either is.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(QSORTT_ASAN)
#define RT_ASAN 1
#else
#define RT_ASAN 0
#endif

#if defined(__SANITIZE_THREAD__) || defined(QSORTT_TSAN)
#define RT_TSAN 1
#else
#define RT_TSAN 0
#endif

#define RT_SANITIZED (RT_ASAN || RT_TSAN)
