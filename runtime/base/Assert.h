// Assertions: the runtime's invariants, checked where they can be.
//
// Owns: RT_ASSERT. The checks are on in the builds made to find faults (RT_CHECKS,
// platform/CheckedBuild.h) and compile to nothing in the default build, whose speed the
// benchmarks measure; a check must therefore have no effect but the check.
// Invariants: a failed check ends the process through the internal-error stop, naming
// the condition and where it stands; it never throws.
// Locking: none; a check may run with any lock held.
#pragma once

#include "runtime/platform/CheckedBuild.h"

namespace rt::detail {
[[noreturn]] void assertionFailed(const char* condition, const char* what, const char* file,
                                  int line);
}  // namespace rt::detail

// RT_ASSERT(condition, "what it means"): the condition is not evaluated when the checks
// are off (it is still compiled, so it cannot rot).
#define RT_ASSERT(condition, what)                                                     \
  do {                                                                                 \
    if (RT_CHECKS && !(condition))                                                     \
      ::rt::detail::assertionFailed(#condition, what, __FILE__, __LINE__);             \
  } while (false)
