// FreeBlocks: freed blocks of one size kept by a thread for its next records of that size.
//
// Owns: up to kMax blocks, each from ::operator new. Task and slot records are made and
// dropped all the time, and with several workers most are dropped on another thread than
// the one that made them; malloc then takes the other thread's arena lock once its own
// per-thread cache is full. Kept here, a block costs a push and a pop.
//
// Invariants: every kept block has the size its owner asks for (one FreeBlocks per size);
// sanitizer builds keep none, so that the sanitizers see every block freed.
// Locking: none; use one per thread (thread_local).
#pragma once

#include <cstddef>
#include <new>

#include "runtime/platform/SanitizerBuild.h"

namespace rt {

template <std::size_t kMax>
class FreeBlocks {
 public:
  FreeBlocks() = default;
  FreeBlocks(const FreeBlocks&) = delete;
  FreeBlocks& operator=(const FreeBlocks&) = delete;
  ~FreeBlocks() {
    while (count_ > 0) ::operator delete(blocks_[--count_]);
  }

  // A block of `bytes` (the size every block of this cache has); nullptr when the system
  // refuses the memory.
  void* take(std::size_t bytes) noexcept {
    if (count_ > 0) return blocks_[--count_];
    return ::operator new(bytes, std::nothrow);
  }
  void give(void* block) noexcept {
    if (!RT_SANITIZED && count_ < kMax) {
      blocks_[count_++] = block;
      return;
    }
    ::operator delete(block);
  }

 private:
  void* blocks_[kMax];
  std::size_t count_ = 0;
};

}  // namespace rt
