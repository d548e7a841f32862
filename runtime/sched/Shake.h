// Shake: schedule shaking, in the checked builds. A seed makes the scheduler take its free
// choices at random, so that tests meet the interleavings that timing alone seldom gives,
// and a seed that finds a fault finds it again.
//
// Owns: the seed (QSORTT_SHAKE=<seed>, read when a scheduler starts, in the checked builds
// only; tests may set it directly), one pseudo-random sequence that every runtime thread
// draws from, and the choices drawn. What the scheduling rules leave open is drawn:
//  - whether a switch point gives way (one in eight), the time slices of a shaken run
//    being these draws rather than the timer's ticks;
//  - whether a task that forks gives way at its next switch point or goes on (it may, as
//    long as it gives way by the end of its slice);
//  - whether a worker with tasks waiting deals them to idle workers, and in which order it
//    looks at them.
// What the rules fix is left alone: a task made ready joins the back of its queue, the
// main task stays on the main thread, a waiter is served first come, first served.
// With one worker and no blocking call or plain thread in the run, the draws come in a
// deterministic order, so a seed replays the same schedule: the fingerprint of the tasks
// started, in order, is the same.
//
// Invariants: the default build has no shaking (active() is a constant false there).
// Locking: the sequence and the fingerprint are atomics.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/base/Assert.h"

namespace rt::shake {

#if RT_CHECKS
extern std::atomic<bool> gActive;
inline bool active() { return gActive.load(std::memory_order_relaxed); }
#else
constexpr bool active() { return false; }
#endif

// The seed for the schedulers started from now on (0: no shaking); at scheduler start,
// QSORTT_SHAKE when the environment gives it and no test has set one.
void setSeed(std::uint64_t seed);
std::uint64_t seed();
// Called by the scheduler's start: reads the environment, starts the sequence afresh.
void begin();

// The next draw, true `one in n` times.
bool draw(std::uint32_t n);
// The next draw, a number below n.
std::uint32_t pick(std::uint32_t n);

// Every task start of a shaken run feeds the fingerprint.
void noteStart(std::uint64_t taskId);
std::uint64_t fingerprint();

}  // namespace rt::shake
