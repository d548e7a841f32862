// Clang thread-safety annotations; empty for other compilers.
//
// Fields a lock guards say so (GUARDED_BY), functions that need a lock say which
// (REQUIRES), and the clang build checks every use (-Wthread-safety as an error). Escapes
// (NO_THREAD_SAFETY_ANALYSIS) are kept to the places the analysis cannot follow: a lock
// that crosses a context switch, a whole set of locks taken in a loop, a lock's own
// implementation, a read made without the lock on purpose, a record not yet shared; each
// says why.
#pragma once

#if defined(__clang__)
#define RT_TSA(x) __attribute__((x))
#else
#define RT_TSA(x)
#endif

#define CAPABILITY(x) RT_TSA(capability(x))
#define SCOPED_CAPABILITY RT_TSA(scoped_lockable)
#define GUARDED_BY(x) RT_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) RT_TSA(pt_guarded_by(x))
#define REQUIRES(...) RT_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) RT_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) RT_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) RT_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) RT_TSA(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) RT_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) RT_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS RT_TSA(no_thread_safety_analysis)
