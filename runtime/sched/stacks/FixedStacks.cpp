// StackPool with fixed stacks (StackPool.h): each stack a reservation of the maximum size,
// committed where touched, on the platform's virtual-memory calls alone.
#include "runtime/sched/stacks/StackPool.h"

#if !defined(QSORTT_SPLIT_STACK)

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "runtime/base/Assert.h"
#include "runtime/base/Failure.h"
#include "runtime/platform/Mutex.h"
#include "runtime/platform/StackFault.h"
#include "runtime/platform/ThreadOwned.h"
#include "runtime/platform/VirtualMemory.h"
#include "runtime/base/RecordCensus.h"

namespace rt {

namespace {

using stackpool_detail::kSlack;
using stackpool_detail::noteBytes;
using stackpool_detail::roundUp;


constexpr std::size_t kThreadCacheMax = 32;
// Stacks reserved by one mapping: one system call for many stacks.
constexpr std::size_t kChunkStacks = 32;
// Pages a pooled stack keeps (the first frames of its next task land there).
constexpr std::size_t kKeptPages = 4;
// Stacks the shared list keeps when the runtime goes idle.
constexpr std::size_t kIdleReserve = 256;
// Guard pages cost a memory map each; past this many guarded stacks the map-count limit
// of the system would be at risk, so later stacks rely on the switch-point check.
constexpr std::size_t kMaxGuarded = 16384;

struct Shared {
  // Set by configure(), before any stack is taken, and read at every acquire: on a line of
  // its own, away from what the mutex guards (as in SegmentedStacks.cpp).
  alignas(64) std::size_t maxStackBytes = 8u << 20;
  alignas(64) platform::Mutex mutex{LockRank::StackPool};
  std::vector<Stack> stacks GUARDED_BY(mutex);
  std::size_t guardedLive GUARDED_BY(mutex) = 0;
  char* chunkNext GUARDED_BY(mutex) = nullptr;    // the next fresh stack's region
  std::size_t chunkLeft GUARDED_BY(mutex) = 0;    // fresh stacks left in the chunk
  std::size_t chunkStride GUARDED_BY(mutex) = 0;  // region bytes of the chunk's stacks
};

Shared& shared() {
  // Never destroyed: worker threads may use it at exit. (In static memory: its lines are
  // aligned, and no allocation is made on a task's stack.)
  alignas(Shared) static char storage[sizeof(Shared)];
  static auto* s = new (storage) Shared();
  return *s;
}

// Gives a stack's memory and address space back.
void unmapLocked(Shared& s, const Stack& st) REQUIRES(s.mutex) {
  if (st.guarded) --s.guardedLive;
  platform::releaseRegion(st.region, st.regionBytes);
}

// The part of the chunk not carved yet goes back to the system.
void dropChunkLocked(Shared& s) REQUIRES(s.mutex) {
  if (s.chunkLeft > 0) platform::releaseRegion(s.chunkNext, s.chunkLeft * s.chunkStride);
  s.chunkNext = nullptr;
  s.chunkLeft = 0;
}

struct ThreadCache;
void handToShared(ThreadCache& cache);

struct ThreadCache {
  Stack stacks[kThreadCacheMax];
  std::size_t count = 0;

  // A thread that ends (only in tests: serving threads live as long as the process)
  // hands its stacks to the shared list, still warm.
  ~ThreadCache() { handToShared(*this); }
};

// (ThreadOwned: the destructor runs on the live cache on every system.)
using ThreadStacks = platform::ThreadOwned<ThreadCache>;

void handToShared(ThreadCache& cache) {
  Shared& s = shared();
  platform::MutexLock lock(s.mutex);
  for (std::size_t i = 0; i < cache.count; ++i) s.stacks.push_back(cache.stacks[i]);
  cache.count = 0;
}

// A fresh stack carved from the current chunk (reserving a new chunk when it is used up);
// invalid when the system refuses address space.
Stack carveLocked(Shared& s) REQUIRES(s.mutex) {
  const std::size_t page = platform::pageSize();
  const std::size_t bytes = roundUp(s.maxStackBytes + kSlack, page) + page + platform::kStackFaultRoom;
  if (s.chunkLeft == 0 || s.chunkStride != bytes) {
    dropChunkLocked(s);
    // A smaller chunk when a whole one is refused (a low address-space limit).
    for (std::size_t n = kChunkStacks; n > 0 && s.chunkLeft == 0; n /= 2) {
      if (void* base = platform::reserveLazy(n * bytes)) {
        s.chunkNext = static_cast<char*>(base);
        s.chunkLeft = n;
        s.chunkStride = bytes;
      }
    }
    if (s.chunkLeft == 0) return {};
  }
  Stack st;
  st.region = s.chunkNext;
  st.regionBytes = bytes;
  st.top = st.region + bytes;
  s.chunkNext += bytes;
  --s.chunkLeft;
  if (s.guardedLive < kMaxGuarded && platform::armStackGuard(st.region)) {
    st.guarded = true;
    ++s.guardedLive;
  }
  return st;
}

// A stack from this thread's cache, the shared list, or fresh address space.
Stack take() {
  ThreadCache* cache = ThreadStacks::get();
  if (cache != nullptr && cache->count > 0) return cache->stacks[--cache->count];
  Shared& s = shared();
  platform::MutexLock lock(s.mutex);
  if (!s.stacks.empty()) {
    Stack st = s.stacks.back();
    s.stacks.pop_back();
    return st;
  }
  return carveLocked(s);
}

// A fault on the guard of the running task's stack (platform/StackFault.h, Windows): the
// overflow of code with no switch point, raised where it happened.
bool runningStackHolds(const char* sp) {
  const Stack* st = stackpool_detail::gHooks.runningStack != nullptr
                        ? stackpool_detail::gHooks.runningStack()
                        : nullptr;
  return st != nullptr && st->pooled && st->guarded && sp >= st->region && sp < st->top;
}

[[noreturn]] void raiseGuardOverflow() {
  stackpool_detail::gHooks.runningStack()->guardSpent = true;
  throw StackOverflow();
}

}  // namespace

void StackPool::configure(std::size_t /*initialStackBytes*/, std::size_t maxStackBytes) {
  platform::handleStackFaults(runningStackHolds, raiseGuardOverflow);
  if (shared().maxStackBytes != maxStackBytes) trim();
  shared().maxStackBytes = maxStackBytes;
}

Stack StackPool::acquire() {
  Stack st = take();
  if (!st.valid()) return st;
  RT_ASSERT(static_cast<std::size_t>(st.top - st.region) >=
                shared().maxStackBytes + kSlack + platform::pageSize(),
            "a pooled stack holds the maximum, the slack and its guard page");
  // Every task's limit lies the maximum below its top, as the main task's does (the
  // reservation, rounded up to pages, may hold more).
  st.limit = st.top - shared().maxStackBytes;
  RT_CENSUS(stacks, 1);
  noteBytes(static_cast<std::int64_t>(st.regionBytes));
  return st;
}

Stack StackPool::onMainThreadStack(char* top) {
  top = reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(top) & ~std::uintptr_t{63});
  Stack st;
  st.limit = top - shared().maxStackBytes;
  if (!platform::mainStackCanReach(st.limit - kSlack)) return {};
  st.top = top;
  st.pooled = false;
  return st;
}

void StackPool::release(const Stack& stack, bool deep) {
  if (!stack.pooled) return;
  RT_CENSUS(stacks, -1);
  noteBytes(-static_cast<std::int64_t>(stack.regionBytes));
  Stack kept = stack;
  if (deep || stack.guardSpent) {
    // Keep the top pages (the task record and the first frames); give the rest back.
    const std::size_t keep = kKeptPages * platform::pageSize();
    char* from = stack.region + platform::pageSize();
    platform::discardPages(from, static_cast<std::size_t>(stack.top - keep - from));
    // Windows: the guard lies in what was given back (or was spent): armed again.
    if (platform::kStackFaultRoom > 0 && stack.guarded) platform::armStackGuard(stack.region);
    kept.guardSpent = false;
  }
  ThreadCache* cache = ThreadStacks::get();
  if (cache != nullptr && cache->count < kThreadCacheMax) {
    cache->stacks[cache->count++] = kept;
    return;
  }
  Shared& s = shared();
  platform::MutexLock lock(s.mutex);
  s.stacks.push_back(kept);
}

void StackPool::releaseKeptBelow(const char* /*guard*/) {}

void StackPool::trimIdle() {
  Shared& s = shared();
  std::vector<Stack> surplus;
  {
    platform::MutexLock lock(s.mutex);
    if (s.stacks.size() <= kIdleReserve) return;
    // The oldest entries (least recently used) go.
    surplus.assign(s.stacks.begin(), s.stacks.end() - kIdleReserve);
    s.stacks.erase(s.stacks.begin(), s.stacks.end() - kIdleReserve);
    s.stacks.shrink_to_fit();
  }
  // Neighbouring stacks (most were reserved a chunk at a time) go back in one call.
  std::sort(surplus.begin(), surplus.end(),
            [](const Stack& a, const Stack& b) { return a.region < b.region; });
  std::size_t guarded = 0;
  for (std::size_t i = 0; i < surplus.size();) {
    char* from = surplus[i].region;
    char* to = from;
    for (; i < surplus.size() && surplus[i].region == to; ++i) {
      to += surplus[i].regionBytes;
      guarded += surplus[i].guarded ? 1 : 0;
    }
    platform::releaseRegion(from, static_cast<std::size_t>(to - from));
  }
  platform::MutexLock lock(s.mutex);
  s.guardedLive -= guarded;
}

void StackPool::releaseThreadCache() {
  if (ThreadCache* cache = ThreadStacks::get()) handToShared(*cache);
}

void StackPool::trim() {
  releaseThreadCache();
  Shared& s = shared();
  platform::MutexLock lock(s.mutex);
  for (const Stack& st : s.stacks) unmapLocked(s, st);
  s.stacks.clear();
  dropChunkLocked(s);
}

std::size_t StackPool::sharedCount() {
  Shared& s = shared();
  platform::MutexLock lock(s.mutex);
  return s.stacks.size();
}

std::size_t StackPool::maxStackBytes() {
  return shared().maxStackBytes;
}

std::size_t StackPool::idleReserve() {
  return kIdleReserve;
}

std::size_t StackPool::sharedBytes() {
  Shared& s = shared();
  platform::MutexLock lock(s.mutex);
  std::size_t bytes = 0;
  for (const Stack& st : s.stacks) bytes += st.regionBytes;
  return bytes;
}

}  // namespace rt

#endif
