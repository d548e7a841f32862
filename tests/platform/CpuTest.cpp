/*
 * Checks that availableProcessors equals the number of CPUs in the process's affinity mask, and
 * that pinning changes only the thread that calls it.
 */
#include "runtime/platform/Cpu.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace {

TEST(Cpu, ProcessorsAvailableFollowTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(rt::platform::availableProcessors(), static_cast<unsigned>(CPU_COUNT(&set)));
  EXPECT_GE(rt::platform::availableProcessors(), 1u);
}

TEST(Cpu, PinningBindsTheCallingThreadOnly) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  int pinnedCount = -1;
  bool ok = false;
  // The pinning runs on a throwaway thread, so the main thread's mask read before and after must
  // stay equal; a count of exactly 1 shows a single processor was chosen.
  std::thread([&] {
    ok = rt::platform::pinCurrentThreadToProcessor(1000);  // wraps around the available ones
    cpu_set_t now;
    if (sched_getaffinity(0, sizeof now, &now) == 0) pinnedCount = CPU_COUNT(&now);
  }).join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(pinnedCount, 1);
  cpu_set_t after;
  ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

}  // namespace
