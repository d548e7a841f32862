#include "runtime/process/MemoryPolicy.h"

#include <cstddef>

#include "runtime/platform/VirtualMemory.h"

namespace rt {

namespace {

// Blocks up to this size come from the malloc heap (and are reused), not from mappings of
// their own; up to kKeptHeapTop bytes of free space at a heap's top stay with the process.
constexpr std::size_t kLargestKeptBlock = std::size_t{32} << 20;
constexpr std::size_t kKeptHeapTop = std::size_t{256} << 20;

}  // namespace

void applyMemoryPolicy(std::uint32_t workerCount) {
  // With one worker, one thread at a time runs tasks: a malloc arena per thread would only
  // cost fresh pages (expensive on virtual machines), never save contention.
  if (workerCount == 1) platform::limitMallocArenas(1);
  // Freed memory is kept for reuse: a page given back to the system and taken again costs
  // a fresh page fault, which on virtual machines costs far more than the work on it.
  platform::keepFreedMemory(kLargestKeptBlock, kKeptHeapTop);
}

}  // namespace rt
