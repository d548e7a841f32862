// HeldCount: a count that many threads change often and whose peak is wanted, without a
// locked instruction on one shared word at every change.
//
// Owns: the rules by which such a count is split between a shared word and one pending
// count per owner (a worker, a thread), each written by its owner alone, and how a change
// compares with the peak. The counts and peaks themselves live with their users (the
// scheduler's live tasks and stack bytes, the heap's bytes in use).
//
// The rules:
//  - a rise is added to the owner's pending count; a pending count that is full
//    (Rules::full) goes to the shared word;
//  - a fall is taken from the owner's pending count when that covers it (Rules::covers),
//    else the owner borrows: the fall and a refill (Rules::kRefill, half of full) are taken
//    from the shared word in one locked add, and the refill becomes the owner's pending
//    count. No pending count (no half of one, for a count of two halves) is ever below
//    zero, and a run of falls (a tree of tasks ending) takes one locked add per refill
//    instead of one per fall;
//  - the owner passes its whole pending count on when it settles (goes idle);
//  - an owner-less change goes to the shared word.
// The count is the shared word plus every pending count. Since none is below zero, the
// shared word plus the riser's own pending count, which is what a rise compares with the
// peak, is never above the count of that moment: a peak is never above the true one. It
// is short of it by at most what the other owners hold pending, so it is exact with one
// owner, and exact for a peak that lasts until the owners settle.
// The peak a rise raises may be the owner's own (written by it alone, the readers taking
// the largest of them): nothing is then written to a shared line while a count grows.
// Nor read: the owner keeps what it last saw of the shared word (`seen`: the result of its
// own locked adds, or of a read), and a rise reads the shared word only when that view plus
// its pending count would be a new peak of its own (`abovePeak`); the peak is then raised
// from the word as read. Others' locked adds make the word a line that moves between
// processors, and every rise read it (a miss at most forks, on 4 workers): skynet 10k on 4
// workers pinned to 4 processors, 5 interleaved rounds (medians of 5): 2.31 -> 2.18 ms.
// With one owner nobody else changes the word, the view is the word, and the peak stays
// exact; with several, the view can be behind others' passing on, so a peak can also be
// short of the true one by what they passed on since the owner last looked, and it is still
// never above it, as it is raised only from the word as read or added to.
// Invariants: as above: pending counts in [0, full); the shared word plus all pending counts
// is the count; a peak is raised only from the shared word as read or added to.
// Locking: atomics; a pending count and a view are written by their owner alone (relaxed
// loads and stores, no locked instruction), the shared word by anyone (locked adds).
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/base/Assert.h"

namespace rt {

#define RT_HELD_COUNT_PATH inline __attribute__((always_inline))

// Adds `delta` to a held count: `pending` and `seen` are the caller's own (null: the caller
// owns none; `seen` is its view of the shared word). `abovePeak(estimate)` says whether a
// count of `estimate` would raise the caller's peak; `raiseIfAbove(now)` is called with
// what the caller can see of the count when it may.
template <class Rules, class AbovePeak, class RaiseIfAbove>
RT_HELD_COUNT_PATH void addToHeldCount(std::atomic<std::int64_t>* pending,
                                       std::atomic<std::int64_t>* seen,
                                       std::atomic<std::int64_t>& shared, std::int64_t delta,
                                       AbovePeak abovePeak, RaiseIfAbove raiseIfAbove) {
  if (pending == nullptr) {
    const std::int64_t now = shared.fetch_add(delta, std::memory_order_relaxed) + delta;
    if (delta > 0) raiseIfAbove(now);
    return;
  }
  const std::int64_t held = pending->load(std::memory_order_relaxed);
  RT_ASSERT(Rules::covers(held, 0) && !Rules::full(held), "a pending count lies in [0, full)");
  if (delta < 0) {
    if (Rules::covers(held, delta)) {
      pending->store(held + delta, std::memory_order_relaxed);
    } else {
      // Borrowed: every end of a shrinking tree was a locked add on the shared word, one
      // line for all the workers. Measured with the owners' own peaks (below), skynet 10k
      // on 4 workers pinned to 4 processors, 5 interleaved rounds: 2.99 -> 2.81 ms.
      const std::int64_t change = held + delta - Rules::kRefill;
      seen->store(shared.fetch_add(change, std::memory_order_relaxed) + change,
                  std::memory_order_relaxed);
      pending->store(Rules::kRefill, std::memory_order_relaxed);
    }
    return;
  }
  const std::int64_t now = held + delta;
  if (Rules::full(now)) {
    pending->store(0, std::memory_order_relaxed);
    const std::int64_t after = shared.fetch_add(now, std::memory_order_relaxed) + now;
    seen->store(after, std::memory_order_relaxed);
    raiseIfAbove(after);
    return;
  }
  pending->store(now, std::memory_order_relaxed);
  if (!abovePeak(seen->load(std::memory_order_relaxed) + now)) return;
  const std::int64_t fresh = shared.load(std::memory_order_relaxed);
  seen->store(fresh, std::memory_order_relaxed);
  raiseIfAbove(fresh + now);
}

// The owner of `pending` settles: its pending count goes to the shared word.
template <class RaiseIfAbove>
inline void settleHeldCount(std::atomic<std::int64_t>& pending, std::atomic<std::int64_t>& seen,
                            std::atomic<std::int64_t>& shared, RaiseIfAbove raiseIfAbove) {
  const std::int64_t held = pending.load(std::memory_order_relaxed);
  if (held == 0) return;
  pending.store(0, std::memory_order_relaxed);
  const std::int64_t after = shared.fetch_add(held, std::memory_order_relaxed) + held;
  seen.store(after, std::memory_order_relaxed);
  raiseIfAbove(after);
}

// For a count of one value: full at `limit`, a fall covered by as much held.
template <std::int64_t limit>
struct HeldCountRules {
  static constexpr std::int64_t kRefill = limit / 2;
  static bool full(std::int64_t held) { return held >= limit; }
  static bool covers(std::int64_t held, std::int64_t fall) { return held >= -fall; }
};

// Raises an owner's own `peak` to `now` if it is above (its owner alone writes it).
inline void raiseOwnPeakTo(std::atomic<std::int64_t>& peak, std::int64_t now) {
  if (now > peak.load(std::memory_order_relaxed)) peak.store(now, std::memory_order_relaxed);
}

// Raises `peak` to `now` if it is above (a compare-and-swap only then).
inline void raisePeakTo(std::atomic<std::int64_t>& peak, std::int64_t now) {
  std::int64_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

}  // namespace rt
