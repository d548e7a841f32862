#include "runtime/StackPool.h"

#include <cstdint>
#include <mutex>
#include <vector>

#include "runtime/platform/VirtualMemory.h"

namespace rt {

namespace {

constexpr std::size_t kSlack = 64 * 1024;
constexpr std::size_t kThreadCacheMax = 32;
constexpr std::size_t kSharedMax = 4096;
// Guard pages cost a memory map each; past this many live guarded stacks the map-count
// limit of the system would be at risk, so later stacks rely on the switch-point check.
constexpr std::size_t kMaxGuarded = 16384;

struct Shared {
  std::mutex mutex;
  std::vector<Stack> stacks;        // guarded by mutex
  std::size_t maxStackBytes = 8u << 20;
  std::size_t guardedLive = 0;      // guarded by mutex
};

Shared& shared() {
  static auto* s = new Shared();  // never destroyed: worker threads may use it at exit
  return *s;
}

struct ThreadCache {
  Stack stacks[kThreadCacheMax];
  std::size_t count = 0;
  // A thread that ends (only in tests: serving threads live as long as the process)
  // hands its stacks to the shared list, still warm.
  ~ThreadCache() {
    Shared& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (std::size_t i = 0; i < count; ++i) {
      if (s.stacks.size() < kSharedMax) {
        s.stacks.push_back(stacks[i]);
      } else {
        platform::releaseRegion(stacks[i].region, stacks[i].regionBytes);
      }
    }
    count = 0;
  }
};
thread_local ThreadCache tlCache;

std::size_t roundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

void StackPool::configure(std::size_t maxStackBytes) {
  if (shared().maxStackBytes != maxStackBytes) trim();
  shared().maxStackBytes = maxStackBytes;
}

std::size_t StackPool::slackBytes() { return kSlack; }

Stack StackPool::acquire() {
  ThreadCache& cache = tlCache;
  if (cache.count > 0) return cache.stacks[--cache.count];
  Shared& s = shared();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.stacks.empty()) {
      Stack st = s.stacks.back();
      s.stacks.pop_back();
      return st;
    }
  }
  const std::size_t page = platform::pageSize();
  const std::size_t usable = roundUp(s.maxStackBytes + kSlack, page);
  const std::size_t bytes = usable + page;
  char* region = static_cast<char*>(platform::reserveLazy(bytes));
  if (!region) return {};
  bool guard = false;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.guardedLive < kMaxGuarded) {
      guard = platform::protectNone(region, page);
      if (guard) ++s.guardedLive;
    }
  }
  Stack st;
  st.region = region;
  st.regionBytes = bytes;
  st.top = region + bytes;
  st.limit = region + page + kSlack;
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
  if (deep) {
    // Keep the top pages (the task record and the first frames); give the rest back.
    const std::size_t keep = 4 * platform::pageSize();
    char* from = stack.region + platform::pageSize();
    platform::discardPages(from, static_cast<std::size_t>(stack.top - keep - from));
  }
  ThreadCache& cache = tlCache;
  if (cache.count < kThreadCacheMax) {
    cache.stacks[cache.count++] = stack;
    return;
  }
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.stacks.size() < kSharedMax) {
    s.stacks.push_back(stack);
    return;
  }
  platform::releaseRegion(stack.region, stack.regionBytes);
}

void StackPool::trim() {
  ThreadCache& cache = tlCache;
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (std::size_t i = 0; i < cache.count; ++i) s.stacks.push_back(cache.stacks[i]);
  cache.count = 0;
  for (const Stack& st : s.stacks) platform::releaseRegion(st.region, st.regionBytes);
  s.stacks.clear();
}

}  // namespace rt
