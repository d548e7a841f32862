// OwnerBiasedLock: the owner's path and the other threads' path exclude each other, with
// the bias and without it, and what one holder writes the next one sees.
#include "runtime/base/OwnerBiasedLock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "runtime/platform/ProcessBarrier.h"
#include "runtime/platform/SanitizerBuild.h"

namespace {

// One owner thread and two others each add 1 to two plain counters `rounds` times under
// the lock, reading and writing with a pause between; a second holder inside shows as a
// lost update (a total off) or as the counters differing.
void hammer(rt::OwnerBiasedLock& lock, int rounds) {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  auto pause = [] {
    for (int k = 0; k < 64; ++k) asm volatile("" ::: "memory");
  };
  auto add = [&](bool owner) {
    for (int i = 0; i < rounds; ++i) {
      lock.lock(owner);
      const std::uint64_t seen = a;
      pause();  // a window for a second holder to slip in
      b = b + 1;
      a = seen + 1;
      lock.unlock();
      pause();  // and time outside, so that the others find the lock free
    }
  };
  std::vector<std::thread> others;
  for (int k = 0; k < 2; ++k) others.emplace_back(add, false);
  add(true);
  for (auto& t : others) t.join();
  EXPECT_EQ(a, 3u * static_cast<std::uint64_t>(rounds));
  EXPECT_EQ(a, b);
}

TEST(OwnerBiasedLock, PathsExcludeEachOtherWithAndWithoutTheBias) {
  rt::OwnerBiasedLock plain;
  hammer(plain, 200000);
  // The owner's path is invisible to ThreadSanitizer, which cannot see the barrier that
  // orders it; the runtime keeps the bias off in sanitizer builds for the same reason.
  if (RT_SANITIZED) GTEST_SKIP() << "the bias is off in sanitizer builds";
  if (!rt::platform::enableProcessBarrier()) GTEST_SKIP() << "no process-wide barrier here";
  rt::OwnerBiasedLock lasting;
  lasting.setBias(rt::OwnerBiasedLock::Bias::Lasting);
  hammer(lasting, 20000);  // every other acquisition costs a system call
  // The bias ends once other threads keep taking the lock, while the owner may be on its
  // own path: the hand-over to the inner lock alone must exclude as well.
  for (int round = 0; round < 20; ++round) {
    rt::OwnerBiasedLock contended;
    contended.setBias(rt::OwnerBiasedLock::Bias::UntilContended);
    hammer(contended, 2000);
  }
  // Others may end the bias while the owner stays away; the owner, coming back, must still
  // be shut out by them and shut them out.
  rt::OwnerBiasedLock endedWhileAway;
  endedWhileAway.setBias(rt::OwnerBiasedLock::Bias::UntilContended);
  std::thread([&] {
    for (int i = 0; i < 64; ++i) {
      endedWhileAway.lock(false);
      endedWhileAway.unlock();
    }
  }).join();
  hammer(endedWhileAway, 20000);
}

}  // namespace
