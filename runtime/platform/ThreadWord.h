// ThreadWord: one pointer per thread, for the per-thread state that every task switch reads
// (the serving thread's record, the switch point's record), read afresh at every call.
//
// A task may resume on another thread after any switch, so a read must never reuse an
// address computed before one. On POSIX the word is a plain thread-local: its callers read it
// in a function of their own that the compiler cannot see into. On Windows mingw's
// thread-locals are emulated: each access calls __emutls_get_address, which goes through
// winpthreads' key table. There the word is a slot of the system's own thread-local storage
// (TlsAlloc), read with one load relative to the thread-information block, in an asm the
// compiler cannot move or merge (slots 0-63 lie in the block itself; a later slot, which a
// process seldom gets, is read with TlsGetValue). Measured under wine64, two tasks yielding
// to each other on one worker (pinned, medians of 9 rounds of 10^6 switches, three runs
// interleaved): 62 ns a task switch with the serving thread's record and the switch point's
// record in emulated thread-locals, 35 ns with them found through these words.
//
// Invariants: get() returns what the calling thread last set(), null before that.
// Locking: none; each word is its thread's own.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace rt::platform {

template <class Tag>
class ThreadWord {
 public:
#if defined(_WIN32)
  static void* get() {
    const DWORD index = slot();
    if (index >= kInBlock) [[unlikely]] return TlsGetValue(index);
    void* value;
#if defined(__x86_64__)
    asm volatile("movq %%gs:(%1), %0" : "=r"(value) : "r"(kSlotsOffset + 8 * std::uintptr_t{index}));
#else
    asm volatile("movl %%fs:(%1), %0" : "=r"(value) : "r"(kSlotsOffset + 4 * std::uintptr_t{index}));
#endif
    return value;
  }
  static void set(void* value) { TlsSetValue(slot(), value); }

 private:
  static constexpr DWORD kInBlock = 64;  // TLS_MINIMUM_AVAILABLE: the slots in the block
#if defined(__x86_64__)
  static constexpr std::uintptr_t kSlotsOffset = 0x1480;  // TEB.TlsSlots
#else
  static constexpr std::uintptr_t kSlotsOffset = 0xe10;
#endif
  // Made at static initialisation, before any thread of the runtime exists. (Out of slots,
  // TLS_OUT_OF_INDEXES: every read goes to TlsGetValue, which then fails and reads null.)
  static DWORD slot() { return index_; }
  static inline const DWORD index_ = TlsAlloc();
#else
  static void* get() { return tValue; }
  static void set(void* value) { tValue = value; }

 private:
  static inline constinit thread_local void* tValue = nullptr;
#endif
};

}  // namespace rt::platform
