// StackPool with segmented stacks (StackPool.h): first segments carved from slabs, growth
// segments, and the grow hook that the split-stack prologue calls (platform/SplitStack.h).
#include "runtime/sched/stacks/StackPool.h"

#if defined(QSORTT_SPLIT_STACK)

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <vector>

#include "runtime/base/Assert.h"
#include "runtime/base/Failure.h"
#include "runtime/base/HeapAccounting.h"
#include "runtime/platform/Mutex.h"
#include "runtime/platform/VirtualMemory.h"
#include "runtime/base/RecordCensus.h"

namespace rt {

namespace {

using stackpool_detail::kSlack;
using stackpool_detail::noteBytes;
using stackpool_detail::roundUp;


using platform::kGuardOffset;
using platform::kNonSplitBytes;
using platform::Segment;
using platform::segmentOf;

// Kinds of blocks (Segment::kind). kSlabKind + c: from the slabs of class c (the first
// segment's size << c), without a guard page: only checked frames run there (code built
// without the check is given kNonSplitBytes, more than any slab segment holds, or
// kMallocBytes or kShallowBytes, which its routines were measured to stay well within).
constexpr std::uint32_t kMainStackKind = 0;  // the main thread's own stack: never pooled
constexpr std::uint32_t kSlabKind = 1;
constexpr std::uint32_t kClasses = 5;
constexpr std::uint32_t kGrowthKind = kSlabKind + kClasses;  // pooled, guard page below
constexpr std::uint32_t kDedicatedKind = kGrowthKind + 1;    // a mapping of its own
// Free lists: one per slab class, then the growth segments'.
constexpr std::uint32_t kGrowthList = kClasses;
constexpr std::uint32_t kLists = kClasses + 1;

// First segments packed in slabs, not a mapping each: with 100,000 tasks blocked, 1,908
// bytes resident and 4 bytes of page tables per task, against 4,384 + 4,129 with a stack
// reserved at the maximum size per task; creating and blocking them took 0.7-1.9 s
// against 15-18 s (bench/compare's blocked rows; Boost.Fiber 2.2-6.3 s in the same runs).
constexpr std::size_t kSlabBytes = std::size_t{2} << 20;
// Slab classes larger than this (a large -k) are not carved: growth segments or mappings
// of their own serve them.
constexpr std::size_t kMaxSlabSegment = kSlabBytes / 16;
constexpr std::size_t kGrowthStride = 128 * 1024;  // a growth segment with its guard page
constexpr std::size_t kGrowthChunk = 32;           // growth segments reserved at once
// Guard pages cost a memory map each: past this many, growth segments have none.
constexpr std::size_t kMaxGuarded = 16384;
// Room for the routine's call and the copied arguments' alignment, above a frame's need.
constexpr std::size_t kCallRoom = 128;
// A thread keeps this many free segments of a list before it hands half of them to the
// shared list; it takes a batch at a time from there.
constexpr std::size_t kCacheMax[kLists] = {1024, 512, 256, 128, 64, 16};
constexpr std::size_t kRefill = 16;
// Fresh segments of a slab class carved one per refill before refills carve kRefill: a
// budget-4 run of the program takes 6 first segments.
constexpr std::size_t kSingleCarves = 32;
// What the pool keeps when the runtime goes idle: the first segments of the slab each class
// carves from, and this many growth segments with their memory (the others keep only
// their address space).
constexpr std::uint32_t kIdleSlabReserve = 256;
constexpr std::size_t kIdleGrowthReserve = 8;

// The header of a slab (its first 64 bytes); segments are carved after it.
struct alignas(64) Slab {
  std::uint32_t cls = 0;
  std::uint32_t carved = 0;  // segments carved from it so far
  std::uint32_t seen = 0;    // trimIdle's count of them in the shared list
};

struct FreeList {
  Segment* head = nullptr;
  std::size_t count = 0;
  void push(Segment* seg) {
    seg->link = head;
    head = seg;
    ++count;
  }
  Segment* pop() {
    Segment* seg = head;
    if (seg != nullptr) {
      head = seg->link;
      seg->link = nullptr;
      --count;
    }
    return seg;
  }
};

struct Shared {
  // Set by configure(), before any task runs, and read at every acquire: on a line of their
  // own, away from what the mutex guards, which workers write at every refill and flush.
  // Beside those fields, each acquire on 4 workers missed the line other workers had just
  // written: StackPool::acquire took 1.6 ms of processor time per skynet 10k on 4 workers
  // (60 us on 1), 10% of the samples, nearly all on the load of the settings; 70 us after.
  // skynet 10k on 4 workers pinned to 4 processors, 5 interleaved rounds (medians of 5):
  // 2.18 -> 1.88 ms.
  alignas(64) std::size_t maxStackBytes = 8u << 20;
  std::size_t firstBytes = 2048;
  alignas(64) platform::Mutex mutex{LockRank::StackPool};
  FreeList lists[kLists] GUARDED_BY(mutex);
  std::vector<Slab*> slabs GUARDED_BY(mutex);  // every slab, any class
  char* carveNext[kClasses] GUARDED_BY(mutex) = {};
  char* carveEnd[kClasses] GUARDED_BY(mutex) = {};
  std::size_t carvedSlab[kClasses] GUARDED_BY(mutex) = {};  // segments carved, ever
  char* growthNext GUARDED_BY(mutex) = nullptr;
  std::size_t growthLeft GUARDED_BY(mutex) = 0;
  std::size_t guardedLive GUARDED_BY(mutex) = 0;
};

Shared& shared() {
  // Never destroyed: worker threads may use it at exit. (In static memory: its lines are
  // aligned, and no allocation is made on a task's stack.)
  alignas(Shared) static char storage[sizeof(Shared)];
  static auto* s = new (storage) Shared();
  return *s;
}

struct ThreadCache {
  FreeList lists[kLists];
};
thread_local constinit ThreadCache tlCache;

std::size_t classBytes(std::uint32_t c) {
  return shared().firstBytes << c;
}

std::size_t growthBytes() {
  return kGrowthStride - platform::pageSize();
}

std::size_t blockBytes(const Segment* seg) {
  return static_cast<std::size_t>(seg->top - seg->base);
}

// A segment's record at its base, as it is while the segment is free.
Segment* initRecord(char* base, char* top, std::uint32_t kind) {
  auto* seg = new (base) Segment;
  seg->top = top;
  seg->guard = base + kGuardOffset;
  seg->base = base;
  seg->kind = kind;
  return seg;
}

// `seg`, whose frames may use `room` bytes from its top: when that ends above its guard,
// the guard (and record) move up to where it ends, so that frames there ask for a new
// segment.
Segment* withRoom(Segment* seg, std::size_t room) {
  const auto top = reinterpret_cast<std::uintptr_t>(seg->top);
  if (room >= top - reinterpret_cast<std::uintptr_t>(seg->guard)) return seg;
  auto* guard = reinterpret_cast<char*>((top - room) & ~std::uintptr_t{63});
  if (guard <= seg->guard) return seg;
  const Segment copy = *seg;
  Segment* moved = new (segmentOf(guard)) Segment(copy);
  moved->guard = guard;
  return moved;
}

// ---- the shared list, on the helper stack ----------------------------------------------------

// A slab of class c to carve from; the caller holds the mutex. False when the system
// refuses the memory.
bool newSlabLocked(Shared& s, std::uint32_t c) REQUIRES(s.mutex) {
  // 2 MB aligned, so that a segment's slab is found from its address.
  auto* m = static_cast<char*>(platform::reserveLazy(2 * kSlabBytes));
  if (m == nullptr) return false;
  auto* base = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(m) + kSlabBytes - 1) &
                                       ~(kSlabBytes - 1));
  if (base > m) platform::releaseRegion(m, static_cast<std::size_t>(base - m));
  char* end = m + 2 * kSlabBytes;
  if (end > base + kSlabBytes)
    platform::releaseRegion(base + kSlabBytes, static_cast<std::size_t>(end - base - kSlabBytes));
  auto* slab = new (base) Slab;
  slab->cls = c;
  s.slabs.push_back(slab);
  s.carveNext[c] = base + sizeof(Slab);
  s.carveEnd[c] = base + kSlabBytes;
  return true;
}

// The slab holding the address `p` (of a slab segment).
Slab* slabAt(const void* p) {
  return reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(p) & ~(kSlabBytes - 1));
}
Slab* slabOf(const Segment* seg) {
  return slabAt(seg->base);
}

// A fresh segment of slab class c; null when the system refuses memory.
Segment* carveSlabLocked(Shared& s, std::uint32_t c) REQUIRES(s.mutex) {
  const std::size_t bytes = classBytes(c);
  if (s.carveNext[c] == nullptr || s.carveNext[c] + bytes > s.carveEnd[c]) {
    if (!newSlabLocked(s, c)) return nullptr;
  }
  char* base = s.carveNext[c];
  s.carveNext[c] += bytes;
  ++s.carvedSlab[c];
  ++slabAt(base)->carved;
  return initRecord(base, base + bytes, kSlabKind + c);
}

// A fresh growth segment, with a guard page below it while there are few enough.
Segment* carveGrowthLocked(Shared& s) REQUIRES(s.mutex) {
  const std::size_t page = platform::pageSize();
  if (s.growthLeft == 0) {
    void* m = platform::reserveLazy(kGrowthChunk * kGrowthStride);
    if (m == nullptr) return nullptr;
    s.growthNext = static_cast<char*>(m);
    s.growthLeft = kGrowthChunk;
  }
  char* region = s.growthNext;
  s.growthNext += kGrowthStride;
  --s.growthLeft;
  if (s.guardedLive < kMaxGuarded && platform::protectNone(region, page)) ++s.guardedLive;
  return initRecord(region + page, region + kGrowthStride, kGrowthKind);
}

// Moves the calling thread's cache into the shared list; the caller holds the mutex.
void flushCacheLocked(Shared& s) REQUIRES(s.mutex) {
  for (std::uint32_t l = 0; l < kLists; ++l)
    while (Segment* seg = tlCache.lists[l].pop()) s.lists[l].push(seg);
}

struct Refill {
  std::uint32_t list;
  FreeList* into;
};

// Moves up to kRefill segments of a list from the shared list (or fresh ones) into the
// calling thread's cache.
void refillFromShared(void* arg) {
  auto* r = static_cast<Refill*>(arg);
  Shared& s = shared();
  platform::MutexLock lock(s.mutex);
  FreeList& from = s.lists[r->list];
  for (std::size_t i = 0; i < kRefill; ++i) {
    Segment* seg = from.pop();
    if (seg == nullptr) {
      // Fresh growth segments are carved one at a time: each costs a guard page (a
      // memory-map call), and a short run asks for one or two, not a batch of 16. So are
      // the first kSingleCarves of each slab class: a record written at a fresh segment's
      // base touches its page before any task needs it, and a short run asks for a few.
      // Past those, a batch of 16 (the tasks of a run that makes many would wait for
      // one refill each: a fresh 1,000,000-leaf skynet took 8-14% longer).
      if (i > 0 && (r->list == kGrowthList || s.carvedSlab[r->list] < kSingleCarves)) return;
      seg = r->list == kGrowthList ? carveGrowthLocked(s) : carveSlabLocked(s, r->list);
      if (seg == nullptr) return;
    }
    r->into->push(seg);
  }
}

// Hands half of the calling thread's list to the shared list.
void spillToShared(void* arg) {
  auto* r = static_cast<Refill*>(arg);
  Shared& s = shared();
  platform::MutexLock lock(s.mutex);
  for (std::size_t n = r->into->count / 2; n > 0; --n) s.lists[r->list].push(r->into->pop());
}

struct Dedicated {
  std::size_t bytes;
  Segment* seg;
};

void mapDedicated(void* arg) {
  auto* r = static_cast<Dedicated*>(arg);
  const std::size_t page = platform::pageSize();
  const std::size_t bytes = roundUp(r->bytes, page);
  auto* m = static_cast<char*>(platform::reserveLazy(bytes + page));
  if (m == nullptr) return;
  platform::protectNone(m, page);
  r->seg = initRecord(m + page, m + page + bytes, kDedicatedKind);
}

void unmapDedicated(void* arg) {
  auto* seg = static_cast<Segment*>(arg);
  const std::size_t page = platform::pageSize();
  platform::releaseRegion(seg->base - page, blockBytes(seg) + page);
}

// ---- taking and giving, on the task's own segment ---------------------------------------------
// (Nothing here calls code built without the check but through runOnHelperStack, and each
// list operation is complete before any call: a prologue may ask for a segment anywhere.)

Segment* take(std::uint32_t list) {
  FreeList& cache = tlCache.lists[list];
  if (cache.head == nullptr) {
    Refill r{list, &cache};
    platform::runOnHelperStack(refillFromShared, &r);
  }
  Segment* seg = cache.pop();
  if (seg == nullptr) return nullptr;
  RT_ASSERT(list == kGrowthList || blockBytes(seg) == classBytes(list),
            "a slab segment has its class's size");
  noteBytes(static_cast<std::int64_t>(blockBytes(seg)));
  return seg;
}

Segment* takeDedicated(std::size_t bytes) {
  Dedicated r{bytes, nullptr};
  platform::runOnHelperStack(mapDedicated, &r);
  if (r.seg != nullptr) noteBytes(static_cast<std::int64_t>(blockBytes(r.seg)));
  return r.seg;
}

void giveOne(Segment* seg) {
  const std::uint32_t kind = seg->kind;
  if (kind == kMainStackKind) return;
  noteBytes(-static_cast<std::int64_t>(blockBytes(seg)));
  if (kind == kDedicatedKind) {
    platform::runOnHelperStack(unmapDedicated, seg);
    return;
  }
  const std::uint32_t list = kind == kGrowthKind ? kGrowthList : kind - kSlabKind;
  FreeList& cache = tlCache.lists[list];
  cache.push(initRecord(seg->base, seg->top, kind));
  if (cache.count > kCacheMax[list]) {
    Refill r{list, &cache};
    platform::runOnHelperStack(spillToShared, &r);
  }
}

// Gives back `root` and every segment kept below it (each keeps up to two), walking them
// through their `link` fields.
void giveChain(Segment* root) {
  if (root == nullptr) return;
  root->link = nullptr;
  Segment* work = root;
  while (work != nullptr) {
    Segment* seg = work;
    work = seg->link;
    for (Segment* kept : {seg->next, seg->nextLarge}) {
      if (kept != nullptr) {
        kept->link = work;
        work = kept;
      }
    }
    giveOne(seg);
  }
}

[[noreturn]] void raiseOverflow() {
  Stack& st = *stackpool_detail::gHooks.runningStack();
  st.overflowPending = false;  // (overflowRaised: set by the grow hook)
  throw StackOverflow();
}

// The grow hook (SplitStack.h), on the calling thread's helper stack.
int growStack(char* oldGuard, std::size_t frame, std::size_t args, platform::GrowResult* out,
              char* sp) {
  auto* running = stackpool_detail::gHooks.runningStack;
  Stack* stack = running != nullptr ? running() : nullptr;
  if (stack == nullptr || oldGuard == nullptr) {
    out->top = nullptr;  // not a task: run on with the checks off
    return 0;
  }
  Stack& st = *stack;
  Shared& s = shared();
  Segment* cur = segmentOf(oldGuard);
  const std::size_t depth = cur->depth + static_cast<std::size_t>(cur->top - sp);
  // Code built without the check is given kNonSplitBytes more than its frame: room, not
  // depth.
  const bool large = frame >= kNonSplitBytes;
  const std::size_t own = (large ? frame - kNonSplitBytes : frame) + args;
  const std::size_t need = frame + args + kCallRoom;
  const std::size_t max = s.maxStackBytes;
  int raise = 0;
  if (depth + own <= max) {
    st.overflowRaised = false;
  } else if (st.overflowRaised && depth <= st.raisedDepth + 2 * kSlack) {
    // Unwinding the overflow, or running its handlers: room.
  } else if (depth > max + kSlack) {
    raise = 1;
    st.overflowRaised = true;
    st.raisedDepth = depth;
  } else if (!st.overflowPending) {
    st.overflowPending = true;
    // The next switch point takes its slow path, which raises it.
    if (stackpool_detail::gHooks.overflowed != nullptr) stackpool_detail::gHooks.overflowed();
  }
  // The kept successor of this kind was too small for this frame (or there was none).
  Segment*& kept = large ? cur->nextLarge : cur->next;
  if (kept != nullptr) {
    Segment* old = kept;
    kept = nullptr;
    giveChain(old);
  }
  // Checked frames grow into the next slab class that holds them; code built without the
  // check, and large frames, into growth segments.
  Segment* seg = nullptr;
  if (!large) {
    std::uint32_t c = cur->kind >= kSlabKind && cur->kind < kSlabKind + kClasses
                          ? cur->kind - kSlabKind + 1
                          : kClasses;
    while (c < kClasses && classBytes(c) < need + kGuardOffset) ++c;
    if (c < kClasses && classBytes(c) <= kMaxSlabSegment) seg = take(c);
  }
  if (seg == nullptr)
    seg = need + kGuardOffset <= growthBytes() ? take(kGrowthList)
                                               : takeDedicated(need + kGuardOffset);
  if (seg == nullptr) outOfMemory();
  seg->depth = depth;
  // A segment that would reach past the maximum ends there, or, for a function that calls
  // code built without the check, below the room that code is given (the record must lie
  // below it): the frames past that ask for a segment, where the depth is looked at again.
  if (!st.overflowPending && !st.overflowRaised && depth + own <= max)
    seg = withRoom(seg, std::max(max - depth, need));
  kept = seg;
  out->top = seg->top;
  out->guard = seg->guard;
  return raise;
}

}  // namespace

void StackPool::configure(std::size_t initialStackBytes, std::size_t maxStackBytes) {
  Shared& s = shared();
  s.maxStackBytes = maxStackBytes;
  // The first segment holds the initial stack size above its guard, plus the record and
  // the room below the guard that every segment has (-k 1k: 1,600 bytes).
  const std::size_t bytes =
      roundUp(std::max<std::size_t>(initialStackBytes, 512) + kGuardOffset, 64);
  if (bytes != s.firstBytes) {
    // A new size (tests): new slabs. The free segments of the old size are dropped (their
    // slabs stay mapped); every other thread's cache went back when the thread ended.
    platform::MutexLock lock(s.mutex);
    flushCacheLocked(s);
    for (std::uint32_t c = 0; c < kClasses; ++c) {
      s.lists[c] = FreeList{};
      s.carveNext[c] = s.carveEnd[c] = nullptr;
    }
    s.firstBytes = bytes;
  }
  platform::setSegmentHooks(growStack, raiseOverflow);
}

Stack StackPool::acquire() {
  const std::size_t first = classBytes(0);
  Segment* seg = first <= kMaxSlabSegment ? take(0)
                 : first <= growthBytes() ? take(kGrowthList)
                                          : takeDedicated(first);
  if (seg == nullptr) return {};
  seg->depth = 0;
  seg = withRoom(seg, shared().maxStackBytes);
  Stack st;
  st.first = seg;
  st.top = seg->top;
  st.guard = seg->guard;
  RT_CENSUS(stacks, 1);
  return st;
}

void StackPool::release(const Stack& stack, bool /*deep*/) {
  Segment* first = stack.first;
  if (first == nullptr) return;
  if (!stack.pooled) {  // the main thread's own stack: only what it grew into goes back
    giveChain(first->next);
    giveChain(first->nextLarge);
    first->next = first->nextLarge = nullptr;
    return;
  }
  RT_CENSUS(stacks, -1);
  giveChain(first);
}

Stack StackPool::onMainThreadStack(char* top) {
  top = reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(top) & ~std::uintptr_t{63});
  const std::size_t max = shared().maxStackBytes;
  const auto at = reinterpret_cast<std::uintptr_t>(top);
  if (max + kGuardOffset + platform::pageSize() >= at) return {};
  auto* guard = reinterpret_cast<char*>((at - max) & ~std::uintptr_t{63});
  Segment* record = segmentOf(guard);
  if (!platform::mainStackCanReach(reinterpret_cast<char*>(record) - platform::pageSize()))
    return {};
  // The record lies on the main thread's stack, below every frame of the task.
  Segment* seg = new (record) Segment;
  seg->top = top;
  seg->guard = guard;
  seg->base = reinterpret_cast<char*>(record);
  seg->kind = kMainStackKind;
  Stack st;
  st.top = top;
  st.first = seg;
  st.guard = guard;
  st.pooled = false;
  return st;
}

void StackPool::releaseKeptBelow(const char* guard) {
  Segment* cur = segmentOf(guard);
  Segment* next = cur->next;
  Segment* large = cur->nextLarge;
  if (next == nullptr && large == nullptr) return;
  // Detached first: giving them back may call code that needs a segment of its own.
  cur->next = nullptr;
  cur->nextLarge = nullptr;
  giveChain(next);
  giveChain(large);
}

namespace {

void trimIdleOnHelper(void*) {
  Shared& s = shared();
  platform::MutexLock lock(s.mutex);
  flushCacheLocked(s);
  // A slab whose every segment is in the shared list goes back to the system; the one a
  // class carves from keeps its first kIdleSlabReserve segments (warm, for the next
  // tasks) and is carved again from there.
  for (Slab* slab : s.slabs) slab->seen = 0;
  for (std::uint32_t c = 0; c < kClasses; ++c)
    for (Segment* seg = s.lists[c].head; seg != nullptr; seg = seg->link) ++slabOf(seg)->seen;
  auto carving = [&](const Slab* slab) {
    return s.carveNext[slab->cls] != nullptr && slabAt(s.carveNext[slab->cls] - 1) == slab;
  };
  auto keptEnd = [&](const Slab* slab) {
    const std::size_t keep =
        carving(slab) ? std::min<std::size_t>(slab->carved, kIdleSlabReserve) : 0;
    return reinterpret_cast<const char*>(slab) + sizeof(Slab) + keep * classBytes(slab->cls);
  };
  auto unused = [](const Slab* slab) { return slab->seen == slab->carved; };
  for (std::uint32_t c = 0; c < kClasses; ++c) {
    FreeList kept;
    while (Segment* seg = s.lists[c].pop()) {
      const Slab* slab = slabOf(seg);
      if (!unused(slab) || seg->base < keptEnd(slab)) kept.push(seg);
    }
    s.lists[c] = kept;
  }
  const std::size_t page = platform::pageSize();
  std::vector<Slab*> live;
  for (Slab* slab : s.slabs) {
    if (!unused(slab)) {
      live.push_back(slab);
    } else if (carving(slab)) {
      char* from = const_cast<char*>(keptEnd(slab));
      slab->carved = std::min<std::uint32_t>(slab->carved, kIdleSlabReserve);
      s.carveNext[slab->cls] = from;
      char* pages = reinterpret_cast<char*>(roundUp(reinterpret_cast<std::uintptr_t>(from), page));
      char* end = reinterpret_cast<char*>(slab) + kSlabBytes;
      if (pages < end) platform::discardPages(pages, static_cast<std::size_t>(end - pages));
      live.push_back(slab);
    } else {
      platform::releaseRegion(slab, kSlabBytes);
    }
  }
  s.slabs.swap(live);
  // Growth segments beyond a small reserve keep their address space and record, but give
  // their memory back.
  std::size_t n = 0;
  for (Segment* seg = s.lists[kGrowthList].head; seg != nullptr; seg = seg->link)
    if (++n > kIdleGrowthReserve) platform::discardPages(seg->base + page, blockBytes(seg) - page);
}

}  // namespace

void StackPool::trimIdle() {
  platform::runOnHelperStack(trimIdleOnHelper, nullptr);
}

void StackPool::releaseThreadCache() {
  platform::runOnHelperStack(
      [](void*) {
        Shared& s = shared();
        platform::MutexLock lock(s.mutex);
        flushCacheLocked(s);
      },
      nullptr);
}

void StackPool::trim() {
  trimIdle();
}

std::size_t StackPool::maxStackBytes() {
  return shared().maxStackBytes;
}

std::size_t StackPool::idleReserve() {
  return kIdleSlabReserve * kClasses + kIdleGrowthReserve;
}

std::size_t StackPool::sharedCount() {
  Shared& s = shared();
  platform::MutexLock lock(s.mutex);
  std::size_t n = 0;
  for (const FreeList& l : s.lists) n += l.count;
  return n;
}

std::size_t StackPool::sharedBytes() {
  Shared& s = shared();
  platform::MutexLock lock(s.mutex);
  std::size_t bytes = 0;
  for (const FreeList& l : s.lists)
    for (const Segment* seg = l.head; seg != nullptr; seg = seg->link) bytes += blockBytes(seg);
  return bytes;
}

}  // namespace rt

#endif
