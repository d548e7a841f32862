#include "runtime/base/GmpThunks.h"

#include "runtime/platform/SplitStack.h"

#if defined(QSORTT_SPLIT_STACK)

#include <gmp.h>

#include <cstdlib>

#include "runtime/base/HeapAccounting.h"

asm(RT_SPLIT_STACK_THUNK_MACROS
#include "SplitStackThunks.inc"
);

namespace rt {
namespace {

// GMP's memory functions until start-up routes them through the count
// (installHeapAccounting): GMP's own would call the C library's allocator from inside the
// shallow thunk's room, where nothing checks the stack. These are checked code, and call
// the allocator through its own thunk. A request the system refuses is the runtime's out
// of memory end, as with the count's.
void* checkedAllocate(std::size_t bytes) {
  void* p = std::malloc(bytes);
  if (p == nullptr) outOfMemory();
  return p;
}

void* checkedReallocate(void* p, std::size_t /*oldBytes*/, std::size_t newBytes) {
  void* q = std::realloc(p, newBytes);
  if (q == nullptr) outOfMemory();
  return q;
}

void checkedRelease(void* p, std::size_t /*bytes*/) {
  std::free(p);
}

[[maybe_unused]] const bool gCheckedMemoryFunctions = [] {
  mp_set_memory_functions(checkedAllocate, checkedReallocate, checkedRelease);
  return true;
}();

}  // namespace
}  // namespace rt

#endif
