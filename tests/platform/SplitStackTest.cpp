// Segmented task stacks, the processor's side: how much stack the routines behind the
// malloc thunk use (their thunk promises them kMallocBytes), and the thunks and the
// helper stack in place on a thread whose checks are off.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "runtime/platform/ContextSwitch.h"
#include "runtime/platform/SplitStack.h"
#include "tests/support/StackProbe.h"

#if defined(QSORTT_SPLIT_STACK)

namespace {

using testsupport::stackUsedBy;

volatile std::size_t gSink;

// Every path of the allocator a task may take: small and large blocks (the latter mapped
// and unmapped), zeroed blocks, growing and shrinking blocks, frees that merge chunks and
// give the top of the heap back.
void allocatorWork() {
  std::vector<void*> blocks;
  for (std::size_t bytes = 8; bytes <= (std::size_t{8} << 20); bytes *= 3) {
    blocks.push_back(std::malloc(bytes));
    blocks.push_back(std::calloc(bytes / 8 + 1, 8));
  }
  void* grown = std::malloc(16);
  for (std::size_t bytes = 32; bytes <= (std::size_t{4} << 20); bytes *= 2)
    grown = std::realloc(grown, bytes);
  grown = std::realloc(grown, 24);
  for (int i = 0; i < 2000; ++i)
    blocks.push_back(std::malloc(static_cast<std::size_t>(i % 500) + 1));
  for (void* b : blocks) std::free(b);
  std::free(grown);
  auto* object = new std::vector<int>(100);
  gSink = object->size();
  delete object;
}

}  // namespace

// The malloc thunk gives these routines kMallocBytes below their caller's frame (and they
// run there, on a task's small segment, unchecked): what they use is well inside that,
// on the thread's first allocations (its arena and cache made) and on later ones.
TEST(SplitStack, TheMallocFamilyStaysWellWithinItsThunksRoom) {
  std::size_t first = 0;
  std::size_t later = 0;
  std::thread fresh([&] {
    first = stackUsedBy(allocatorWork);
    later = stackUsedBy(allocatorWork);
  });
  fresh.join();
  std::printf("stack used by the allocator: %zu bytes (a thread's first calls), %zu (later)\n",
              first, later);
  EXPECT_LE(first, rt::platform::kMallocBytes / 2);
  EXPECT_LE(later, rt::platform::kMallocBytes / 2);
}

// A thread whose checks are off (no task runs) calls through the thunks and runs helper
// code in place.
TEST(SplitStack, WithTheChecksOffEverythingRunsInPlace) {
  rt::platform::clearStackGuard();
  EXPECT_EQ(rt::platform::currentGuard(), nullptr);
  std::vector<std::string> strings(100, std::string(100, 'x'));
  gSink = strings.size();
  char here;
  std::uintptr_t at = 0;
  rt::platform::runOnHelperStack(
      [](void* arg) {
        char mine;
        *static_cast<std::uintptr_t*>(arg) = reinterpret_cast<std::uintptr_t>(&mine);
      },
      &at);
  // In place: just below the caller's frame.
  const auto caller = reinterpret_cast<std::uintptr_t>(&here);
  EXPECT_LT(at, caller);
  EXPECT_GT(at, caller - 4096);
}
#endif
