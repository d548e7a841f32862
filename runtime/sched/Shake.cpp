/*
 * Draws the shaken schedule's choices from one shared sequence. begin() takes the seed (one set by
 * a test, else the environment variable, else 0), resets the state and fingerprint, and turns
 * shaking on only for a nonzero seed. pick and draw advance the state by a fixed step with
 * fetch_add, so each call mixes a distinct counter, while noteStart folds task identifiers into
 * the fingerprint in start order.
 */
#include "runtime/sched/Shake.h"

#include <cstdlib>

#include "runtime/base/ErrorLine.h"

namespace rt::shake {

namespace {

std::atomic<std::uint64_t> gSeed{0};
std::atomic<bool> gSeedFromTest{false};
std::atomic<std::uint64_t> gState{0};
std::atomic<std::uint64_t> gFingerprint{0};

// splitmix64: a good mixing of consecutive counters.
std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace

#if RT_CHECKS
std::atomic<bool> gActive{false};
#endif

void setSeed(std::uint64_t seed) {
  gSeed.store(seed);
  gSeedFromTest.store(true);
}

std::uint64_t seed() { return gSeed.load(); }

void begin() {
#if RT_CHECKS
  if (!gSeedFromTest.load()) {
    const char* text = std::getenv("QSORTT_SHAKE");
    gSeed.store(text != nullptr ? std::strtoull(text, nullptr, 10) : 0);
  }
  const std::uint64_t s = gSeed.load();
  gState.store(mix(s));
  gFingerprint.store(0);
  // An absent or non-numeric variable parses as 0, which leaves shaking off.
  gActive.store(s != 0);
  setRunNote(s != 0 ? "schedule shaken with QSORTT_SHAKE=" + std::to_string(s) : std::string());
#endif
}

std::uint32_t pick(std::uint32_t n) {
  const std::uint64_t x = mix(gState.fetch_add(0x9e3779b97f4a7c15ull, std::memory_order_relaxed));
  // n must be nonzero; pick(8) yields 0..7, so draw(8) is true on 0, one time in eight.
  return static_cast<std::uint32_t>(x % n);
}

bool draw(std::uint32_t n) { return pick(n) == 0; }

void noteStart(std::uint64_t taskId) {
  std::uint64_t f = gFingerprint.load(std::memory_order_relaxed);
  gFingerprint.store(mix(f ^ taskId), std::memory_order_relaxed);
}

std::uint64_t fingerprint() { return gFingerprint.load(); }

}  // namespace rt::shake
