#include "runtime/base/Assert.h"

#include "runtime/base/ErrorLine.h"

namespace rt::detail {

void assertionFailed(const char* condition, const char* what, const char* file, int line) {
  internalError("assertion failed: %s (%s) at %s:%d", what, condition, file, line);
}

}  // namespace rt::detail
