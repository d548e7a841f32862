// FreeBlocks: freed blocks of one size kept by a thread for its next records of that size.
//
// Owns: up to kMax blocks, each from malloc, linked through their own first bytes.
// Task and slot records are made and dropped all the time, often many thousands alive at
// once and dropped in bursts, and with several workers most are dropped on another thread
// than the one that made them; malloc then sorts, merges and splits chunks, and takes the
// other thread's arena lock once its own per-thread cache is full. Kept here, a block
// costs a push and a pop, and the one handed out is the one dropped last (still cached).
//
// Invariants: every kept block has the size its owner asks for (one FreeBlocks per size);
// count_ is the length of the list; sanitizer builds keep none, so that the sanitizers
// see every block freed. (malloc rather than operator new: the nothrow operator new
// catches a failure it throws itself, so with segmented stacks it needs the headroom of
// the exception machinery, and a fork from a task's small segment moved onto a large one.)
// Locking: none; use one per thread (thread_local).
#pragma once

#include <cstddef>
#include <cstdlib>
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
    while (Node* n = head_) {
      head_ = n->next;
      std::free(n);
    }
  }

  // A block of `bytes` (the size every block of this cache has, at least a pointer's);
  // nullptr when the system refuses the memory.
  void* take(std::size_t bytes) noexcept {
    if (Node* n = head_) {
      head_ = n->next;
      --count_;
      return n;
    }
    return std::malloc(bytes);
  }
  void give(void* block) noexcept {
    if (!RT_SANITIZED && count_ < kMax) {
      head_ = ::new (block) Node{head_};
      ++count_;
      return;
    }
    std::free(block);
  }

 private:
  struct Node {
    Node* next;
  };
  Node* head_ = nullptr;
  std::size_t count_ = 0;
};

}  // namespace rt
