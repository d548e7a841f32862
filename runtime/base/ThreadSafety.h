// Clang thread-safety annotations; empty for other compilers.
#pragma once

#if defined(__clang__)
// Under Clang each macro below becomes the attribute that the thread-safety analysis checks.
#define RT_TSA(x) __attribute__((x))
#else
// Other compilers get empty expansions, so annotated code builds unchanged.
#define RT_TSA(x)
#endif

#define CAPABILITY(x) RT_TSA(capability(x))
#define GUARDED_BY(x) RT_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) RT_TSA(pt_guarded_by(x))
#define REQUIRES(...) RT_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) RT_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) RT_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) RT_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) RT_TSA(try_acquire_capability(__VA_ARGS__))
// Exempts one function from the analysis.
#define NO_THREAD_SAFETY_ANALYSIS RT_TSA(no_thread_safety_analysis)
