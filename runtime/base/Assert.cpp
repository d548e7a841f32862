#include "runtime/base/Assert.h"

#include "runtime/base/ErrorLine.h"
#include "runtime/platform/LockOrder.h"

namespace rt::detail {

void assertionFailed(const char* condition, const char* what, const char* file, int line) {
  internalError("assertion failed: %s (%s) at %s:%d", what, condition, file, line);
}

#if RT_CHECKS
namespace {
// A broken lock order ends the process as a failed assertion does.
[[maybe_unused]] const bool gLockOrderReportSet =
    (lockorder::setReport([](const char* message) { internalError("%s", message); }), true);
}  // namespace
#endif

}  // namespace rt::detail
