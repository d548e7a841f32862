// Heap accounting: what is counted and that every release uncounts it. The ends of the run
// (heap exhausted, out of memory, runtime tables) are tested through the scenario program.
#include <gtest/gtest.h>

#include <gmpxx.h>

#include <cstdint>
#include <vector>

#include "runtime/base/HeapAccounting.h"

namespace {

class HeapAccounting : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rt::installHeapAccounting(); }
};

}  // namespace

TEST_F(HeapAccounting, GmpNumbersAreCountedWhileTheyLive) {
  const std::int64_t base = rt::heapBytesInUse();
  {
    mpz_class x = mpz_class(1) << (128 * 1024 * 8);  // 128 KiB of limbs
    EXPECT_GE(rt::heapBytesInUse() - base, 128 * 1024);
    x <<= 256 * 1024 * 8;  // grows through GMP's reallocation
    EXPECT_GE(rt::heapBytesInUse() - base, 384 * 1024);
    EXPECT_GE(rt::peakHeapBytes(), rt::heapBytesInUse());
    mpz_class y = x * 3;  // temporaries come and go
  }
  EXPECT_EQ(rt::heapBytesInUse(), base);
}

TEST_F(HeapAccounting, ListStorageThroughTheAllocatorIsCounted) {
  const std::int64_t base = rt::heapBytesInUse();
  const std::int64_t totalBefore = rt::totalHeapBytesAllocated();
  {
    // 8-byte elements on every platform (a long is 4 bytes on Windows and 32-bit systems).
    std::vector<std::int64_t, rt::HeapAllocator<std::int64_t>> v(1000);
    EXPECT_EQ(rt::heapBytesInUse() - base, 8000);
    v.resize(3000);
    EXPECT_EQ(rt::heapBytesInUse() - base, 24000);
  }
  EXPECT_EQ(rt::heapBytesInUse(), base);
  EXPECT_EQ(rt::totalHeapBytesAllocated() - totalBefore, 32000);
}

TEST_F(HeapAccounting, NotedBlocksCountUntilReleased) {
  const std::int64_t base = rt::heapBytesInUse();
  rt::noteAllocated(1 << 20);
  rt::noteAllocated(4096);
  EXPECT_EQ(rt::heapBytesInUse() - base, (1 << 20) + 4096);
  EXPECT_GE(rt::peakHeapBytes() - base, (1 << 20) + 4096);
  rt::noteReleased(1 << 20);
  rt::noteReleased(4096);
  EXPECT_EQ(rt::heapBytesInUse(), base);
}
