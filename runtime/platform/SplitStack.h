// SplitStack: the processor's side of segmented task stacks (builds with QSORTT_SPLIT_STACK:
// gcc on x86-64 with the runtime's own context switch; every other build keeps fixed
// stacks and finds nothing here but kSplitStack == false).
//
// Owns: the stack guard, the routine that function prologues call when their frame would
// reach below it, the thunks through which calls into code built without the check go,
// and each task-running thread's helper, unwind and alternate signal stacks.
//
// Every function compiled with -fsplit-stack starts by comparing its stack pointer (less
// its frame, for frames over 256 bytes) with the *guard*, the per-thread word at %fs:0x70;
// a guard of 0 means no checks (scheduler contexts, threads that run no task). Below it it
// calls `__morestack`, ours: the function's body then runs on another *segment*, called
// from the routine, and when it returns the guard goes back to the old segment's. The gold
// linker makes functions that call code built without the check (the C library, GMP)
// ask for kNonSplitBytes more, through `__morestack_non_split`.
//
// A segment is a block of memory whose Segment record lies kGuardOffset bytes below the
// guard while frames run on it, so the record of the segment in use is found from the
// guard alone (segmentOf). Normally the record is at the block's base; a segment whose
// room above the guard must end before the block's does (a task about to reach its
// maximum stack size, StackPool) has its record, and guard, higher up. Below the guard
// stay kBelowGuard bytes for what runs unchecked there: a frame of up to 256 bytes (its
// prologue compares the stack pointer, not the frame's bottom), a leaf's red zone, and
// the routine's own saves.
//
// The routine takes the segment's kept successor of the right kind (`next` for checked
// frames, `nextLarge` for code without the check) when it is large enough: a few loads,
// no call. Otherwise it calls the grow hook (the scheduler's StackPool) on the thread's
// helper stack with the guard at 0, so that nothing checks meanwhile and the pool may call
// anything. An exception leaving the body restores the old guard (the routine's cleanup)
// and goes on unwinding on the thread's unwind stack: the new segment may be too small for
// the unwinder. The unwinder sees the caller of the function that asked as the routine's
// caller: the function's prologue, where it called the routine, is covered by no exception
// table, and nothing is saved there yet.
//
// Thunks (`__wrap_SYM`, the symbols of SplitStackWraps.txt, linked with --wrap): calls
// made from many functions of ours into code built without the check go through a thunk,
// so that their callers keep the cheap check (a throw, a catch, an allocation no longer
// makes a whole function ask for kNonSplitBytes): a *headroom* thunk makes sure of
// kNonSplitBytes below it, a *malloc* thunk of kMallocBytes, a *shallow* thunk of
// kShallowBytes (each measured, see below), moving onto another segment only when short;
// a *leaf* thunk jumps straight through, for routines that use almost no stack.
//
// Signals: a signal must never land on a small segment, so every task-running thread has
// an alternate signal stack, and the runtime's handlers run with SA_ONSTACK and without
// the check.
//
// Invariants: while a task runs, the guard belongs to the segment its stack pointer is in
// (or is 0); the guard is part of every saved context (ContextSwitch); the grow hook and
// the code it calls run on the helper stack with the guard at 0.
// Locking: none; everything here is per thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rt::platform {

#if defined(QSORTT_SPLIT_STACK)
inline constexpr bool kSplitStack = true;
#else
inline constexpr bool kSplitStack = false;
#endif

inline constexpr std::size_t kSegmentHeader = 64;
inline constexpr std::size_t kBelowGuard = 512;
inline constexpr std::size_t kGuardOffset = kSegmentHeader + kBelowGuard;  // 576 (asm too)
// Bytes a function that calls code built without the check gets below its frame.
inline constexpr std::size_t kNonSplitBytes = 0x8000;  // (asm too)

// The record of a segment. The routine reads next (+0), top (+16), guard (+24) and
// nextLarge (+56); the rest is the pool's.
struct Segment {
  Segment* next = nullptr;       // +0  kept successor for checked frames, or null
  Segment* link = nullptr;       // +8  the pool's: free lists and walks
  char* top = nullptr;           // +16 highest address (exclusive)
  char* guard = nullptr;         // +24 the guard while frames run on it (this + 576)
  char* base = nullptr;          // +32 lowest address of the block
  std::size_t depth = 0;         // +40 stack the task used above this segment's top
  std::uint32_t kind = 0;        // +48 the pool's kind of block
  std::uint32_t spare = 0;       // +52
  Segment* nextLarge = nullptr;  // +56 kept successor for code without the check
};
#if defined(QSORTT_SPLIT_STACK)
static_assert(sizeof(Segment) == kSegmentHeader);
#endif

inline Segment* segmentOf(const char* guard) {
  return reinterpret_cast<Segment*>(const_cast<char*>(guard) - kGuardOffset);
}

// What the grow hook returns: the new segment's top and guard. A null top: the thread runs
// no task, so the body runs on where it is, with the checks off.
struct GrowResult {
  char* top;
  char* guard;
};
// Returns 0 to run the function's body on the new segment, 1 to raise the stack overflow
// there instead (through the raise hook). `frame`: the bytes the prologue asked for;
// `args`: bytes of stack arguments; `sp`: the stack pointer at the function's entry.
using GrowHook = int (*)(char* oldGuard, std::size_t frame, std::size_t args, GrowResult* out,
                         char* sp);
// Installs the pool's hooks (once, before any task runs).
void setSegmentHooks(GrowHook grow, void (*raise)());

#if defined(QSORTT_SPLIT_STACK)
inline char* currentGuard() {
  char* g;
  asm volatile("movq %%fs:0x70, %0" : "=r"(g));
  return g;
}
inline void setGuard(const char* g) {
  asm volatile("movq %0, %%fs:0x70" : : "r"(g) : "memory");
}
#endif

#if defined(QSORTT_SPLIT_STACK)
// The assembler macros that define the thunks, for each source that defines some (this
// unit, base/GmpThunks.cpp): RT_HEADROOM, RT_MALLOC, RT_SHALLOW and RT_LEAF, each taking
// the wrapped symbol. The check is written so that the linker does not take it for a
// prologue to adjust. A thunk that runs short calls the routine with no stack arguments:
// every wrapped routine takes its arguments in registers.
//
// kMallocBytes, the malloc thunk's room (0x800): the deepest stack that malloc, free,
// calloc, realloc and operator delete were seen to use on this system's C library
// (SplitStackTest measures it: about 540 bytes) is well under half of it. With the full
// headroom, every allocation from a task's small segment moved onto a large one and back.
//
// kShallowBytes, the shallow thunk's room (0x80): for routines whose own frames are a few
// words and which call nothing built without the check (GMP's init and clear: what they
// allocate and free goes through checked memory functions, base/GmpThunks.h, which check
// their own frames). tests/base/GmpThunksTest measures the routines' own stack: 56 bytes at
// most here. With the full headroom, each of those calls from a task's first segment
// moved onto a large segment and back (the one-worker Integer sort: __morestack 14% of its
// profile); with 0x100, the calls from the sort's leaf tasks still did (frames of about
// 800 bytes above them in a 1 KB first segment; 4.5%); with 0x80, 0.1%. An init and a
// clear from a task's first frames (bench/StackBench.cpp, stack/mpz_init_clear): 22.7-23.9
// ns through the full headroom, 6.2-9.7 ns through this room, alternated.
#define RT_SPLIT_STACK_THUNK_MACROS                        \
  "    .section .note.GNU-no-split-stack,\"\",@progbits\n" \
  "    .text\n"                                            \
  "    .macro RT_WRAP_BEGIN sym\n"                         \
  "    .text\n"                                            \
  "    .p2align 4\n"                                       \
  "    .globl __wrap_\\sym\n"                              \
  "    .type __wrap_\\sym, @function\n"                    \
  "__wrap_\\sym:\n"                                        \
  "    .cfi_startproc\n"                                   \
  "    .endm\n"                                            \
  "    .macro RT_WRAP_END sym\n"                           \
  "    .cfi_endproc\n"                                     \
  "    .size __wrap_\\sym, .-__wrap_\\sym\n"               \
  "    .endm\n"                                            \
  "    .macro RT_THUNK_CHECK sym, bytes\n"                 \
  "    RT_WRAP_BEGIN \\sym\n"                              \
  "    movq   %rsp, %r11\n"                                \
  "    subq   $\\bytes, %r11\n"                            \
  "    cmpq   %fs:0x70, %r11\n"                            \
  "    jb     1f\n"                                        \
  "    jmp    __real_\\sym\n"                              \
  "1:\n"                                                   \
  "    movl   $\\bytes, %r10d\n"                           \
  "    xorl   %r11d, %r11d\n"                              \
  "    call   __morestack\n"                               \
  "    ret\n"                                              \
  "    jmp    __real_\\sym\n"                              \
  "    RT_WRAP_END \\sym\n"                                \
  "    .endm\n"                                            \
  "    .macro RT_HEADROOM sym\n"                           \
  "    RT_THUNK_CHECK \\sym, 0x8000\n"                     \
  "    .endm\n"                                            \
  "    .macro RT_MALLOC sym\n"                             \
  "    RT_THUNK_CHECK \\sym, 0x800\n"                      \
  "    .endm\n"                                            \
  "    .macro RT_SHALLOW sym\n"                            \
  "    RT_THUNK_CHECK \\sym, 0x80\n"                       \
  "    .endm\n"                                            \
  "    .macro RT_LEAF sym\n"                               \
  "    RT_WRAP_BEGIN \\sym\n"                              \
  "    jmp    __real_\\sym\n"                              \
  "    RT_WRAP_END \\sym\n"                                \
  "    .endm\n"
inline constexpr std::size_t kMallocBytes = 0x800;
inline constexpr std::size_t kShallowBytes = 0x80;
#endif

// Runs fn(arg) on the calling thread's helper stack with the checks off, for code that may
// call routines built without the check (locks, mappings) while a task's small segment is
// in use. In place when the checks are off already (the helper stack itself, scheduler
// contexts, builds without segments).
void runOnHelperStack(void (*fn)(void*), void* arg);

// Gives the calling thread what running tasks on segments needs: the helper stack, the
// unwind stack and an alternate signal stack. False when the system refuses the memory.
// Idempotent; nothing in builds without segments.
bool prepareThreadForSegments();

// Turns the checks off on the calling thread (a new thread's guard, whatever the system
// left there). Nothing in builds without segments.
void clearStackGuard();

}  // namespace rt::platform
