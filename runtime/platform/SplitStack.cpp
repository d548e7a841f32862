// SplitStack: see SplitStack.h.
//
// __morestack's frame (rbp-based, so that the body's varargs prologue finds the incoming
// arguments at 0x18(%rbp), as the compiler expects):
//   0x18(%rbp)  the caller's stack arguments (r11 bytes), copied to the new segment
//   0x10(%rbp)  the return address into the caller's caller
//   0x08(%rbp)  X, the `ret` after the prologue's call; the body starts at X + 1
//   0x00(%rbp)  saved rbp
//   -0x08       the old guard        -0x10 rax   -0x18 rdi   -0x20 rsi   -0x28 rdx
//   -0x30 rcx   -0x38 r8   -0x40 r9   -0x48 r11 (argument bytes)   -0x50 r10 (frame bytes)
// Its saves (0x58 bytes and the return address) land below the guard of the old segment,
// within kBelowGuard.
//
// To the unwinder, __morestack's caller is the caller of the function that asked: the
// address X lies in that function's prologue, which no exception table covers (an
// exception passing there would terminate the program), and nothing is saved there yet,
// so that frame is skipped (the canonical frame address is 0x18(%rbp), the return address
// 0x10(%rbp)). The cleanup gives the old segment its guard back and goes on unwinding on
// the thread's unwind stack: the new segment may be too small for the unwinder, and a
// thunk there would compare the stack pointer with the guard of another segment. (The
// unwinder's frames there are dead once it lands in the next handler.)
//
// The layout of the prologues this relies on is gcc's (12) on x86-64: `cmp %fs:0x70,%rsp`
// or `lea -N(%rsp),%r11; cmp %fs:0x70,%r11`, then `jb` to `mov $frame,%r10; mov
// $args,%r11; call __morestack; ret`, the body starting after that `ret`.
#include "runtime/platform/SplitStack.h"

#if defined(QSORTT_SPLIT_STACK)

#include <signal.h>

#include "runtime/platform/VirtualMemory.h"

extern "C" {
// Read by the routine below (local-exec thread-local access: executables only).
__thread char* rt_split_helper_sp = nullptr;
__thread char* rt_split_unwind_sp = nullptr;
rt::platform::GrowHook rt_split_grow_hook = nullptr;
void (*rt_split_raise_hook)() = nullptr;
void rt_split_raise_overflow() __attribute__((no_split_stack, noinline));
void rt_split_raise_overflow() {
  rt_split_raise_hook();
  __builtin_unreachable();
}
}

#define RT_NON_SPLIT_BYTES "0x8000"
static_assert(rt::platform::kNonSplitBytes == 0x8000 && rt::platform::kGuardOffset == 576,
              "the constants of the routine below");

asm(R"(
    .text
    .p2align 4
    .globl __morestack_non_split
    .type __morestack_non_split, @function
__morestack_non_split:
    .cfi_startproc
    pushq  %rax
    .cfi_adjust_cfa_offset 8
    movq   %rsp, %rax
    subq   %r10, %rax
    jb     1f
    subq   $)" RT_NON_SPLIT_BYTES R"(, %rax
    jb     1f
    cmpq   %fs:0x70, %rax
    jb     1f
    # Room enough: back into the function's body, past the `ret` after the call, unless
    # the body starts with the varargs prologue (lea 0x18(%rbp),%r11), which needs the
    # routine's frame.
    movq   8(%rsp), %rax
    cmpl   $0x185d8d4c, 1(%rax)
    je     1f
    incq   8(%rsp)
    popq   %rax
    .cfi_adjust_cfa_offset -8
    ret
1:
    .cfi_adjust_cfa_offset 8
    popq   %rax
    .cfi_adjust_cfa_offset -8
    addq   $)" RT_NON_SPLIT_BYTES R"(, %r10
    jmp    __morestack
    .cfi_endproc
    .size __morestack_non_split, .-__morestack_non_split

    .p2align 4
    .globl __morestack
    .type __morestack, @function
__morestack:
    .cfi_startproc
    .cfi_personality 0x9b, DW.ref.__gcc_personality_v0
    .cfi_lsda 0x1b, .Lrt_morestack_lsda
    .cfi_def_cfa_offset 16
    pushq  %rbp
    .cfi_def_cfa_offset 24
    .cfi_offset %rbp, -24
    movq   %rsp, %rbp
    .cfi_def_cfa_register %rbp
    pushq  %fs:0x70
    pushq  %rax
    pushq  %rdi
    pushq  %rsi
    pushq  %rdx
    pushq  %rcx
    pushq  %r8
    pushq  %r9
    pushq  %r11
    pushq  %r10
    # The fast path: the kept successor of the right kind, when it holds the frame (a 2 KB
    # frame called 1,000,000 times at a fresh first segment's end: 7 ns a call, against
    # 1.3 ns without crossing; bench/StackBench.cpp, stack/hot_split).
    movq   -0x8(%rbp), %rax
    testq  %rax, %rax
    jz     .Lrt_ms_slow
    cmpq   $)" RT_NON_SPLIT_BYTES R"(, %r10
    jae    1f
    movq   -576(%rax), %rsi
    jmp    2f
1:
    movq   -520(%rax), %rsi
2:
    testq  %rsi, %rsi
    jz     .Lrt_ms_slow
    movq   16(%rsi), %rdx
    subq   %r10, %rdx
    subq   %r11, %rdx
    subq   $64, %rdx
    cmpq   24(%rsi), %rdx
    jb     .Lrt_ms_slow
    movq   16(%rsi), %rdx
    movq   24(%rsi), %rcx
    xorl   %r10d, %r10d
    jmp    .Lrt_ms_switch
    # The slow path: the grow hook, on the helper stack with the checks off (the vector
    # argument registers saved around it).
.Lrt_ms_slow:
    movq   %fs:rt_split_helper_sp@tpoff, %rcx
    testq  %rcx, %rcx
    jz     .Lrt_ms_foreign
    movq   %rcx, %rsp
    subq   $144, %rsp
    movdqu %xmm0, 0x00(%rsp)
    movdqu %xmm1, 0x10(%rsp)
    movdqu %xmm2, 0x20(%rsp)
    movdqu %xmm3, 0x30(%rsp)
    movdqu %xmm4, 0x40(%rsp)
    movdqu %xmm5, 0x50(%rsp)
    movdqu %xmm6, 0x60(%rsp)
    movdqu %xmm7, 0x70(%rsp)
    movq   $0, %fs:0x70
    movq   -0x8(%rbp), %rdi
    movq   %r10, %rsi
    movq   %r11, %rdx
    leaq   0x80(%rsp), %rcx
    leaq   0x10(%rbp), %r8
    call   *rt_split_grow_hook(%rip)
    movl   %eax, %r10d
    movq   0x80(%rsp), %rdx
    movq   0x88(%rsp), %rcx
    movdqu 0x00(%rsp), %xmm0
    movdqu 0x10(%rsp), %xmm1
    movdqu 0x20(%rsp), %xmm2
    movdqu 0x30(%rsp), %xmm3
    movdqu 0x40(%rsp), %xmm4
    movdqu 0x50(%rsp), %xmm5
    movdqu 0x60(%rsp), %xmm6
    movdqu 0x70(%rsp), %xmm7
    movq   -0x48(%rbp), %r11
    testq  %rdx, %rdx
    jnz    .Lrt_ms_switch
    # Not a task (or a thread without a helper stack): run on where it is, unchecked.
.Lrt_ms_foreign:
    movq   $0, -0x8(%rbp)
    leaq   -0x50(%rbp), %rdx
    xorl   %ecx, %ecx
    xorl   %r10d, %r10d
    movq   -0x48(%rbp), %r11
    # Onto the segment whose top is rdx and guard rcx: the stack arguments copied, the
    # argument registers restored, the body called (or the overflow raised there).
.Lrt_ms_switch:
    movq   %rcx, %fs:0x70
    subq   %r11, %rdx
    andq   $-16, %rdx
    movq   %rdx, %rsp
    movq   %rdx, %rdi
    leaq   0x18(%rbp), %rsi
    movq   %r11, %rcx
    rep movsb
    movq   -0x10(%rbp), %rax
    movq   -0x18(%rbp), %rdi
    movq   -0x20(%rbp), %rsi
    movq   -0x28(%rbp), %rdx
    movq   -0x30(%rbp), %rcx
    movq   -0x38(%rbp), %r8
    movq   -0x40(%rbp), %r9
    movq   0x8(%rbp), %r11
    incq   %r11
    testl  %r10d, %r10d
    jz     .Lrt_ms_call
    leaq   rt_split_raise_overflow(%rip), %r11
.Lrt_ms_call:
.Lrt_ms_call_begin:
    call   *%r11
.Lrt_ms_call_end:
    movq   -0x8(%rbp), %r11
    movq   %r11, %fs:0x70
    leave
    .cfi_def_cfa %rsp, 16
    ret
    .cfi_def_cfa %rbp, 24
.Lrt_ms_cleanup:
    movq   %rax, %rdi
    movq   -0x8(%rbp), %r11
    movq   %r11, %fs:0x70
    movq   %fs:rt_split_unwind_sp@tpoff, %rcx
    testq  %rcx, %rcx
    jz     1f
    movq   %rcx, %rsp
1:
    call   __real__Unwind_Resume
    ud2
    .cfi_endproc
    .size __morestack, .-__morestack

    .section .gcc_except_table,"a",@progbits
.Lrt_morestack_lsda:
    .byte  0xff
    .byte  0xff
    .byte  0x01
    .uleb128 .Lrt_ms_cs_end - .Lrt_ms_cs_begin
.Lrt_ms_cs_begin:
    .uleb128 .Lrt_ms_call_begin - __morestack
    .uleb128 .Lrt_ms_call_end - .Lrt_ms_call_begin
    .uleb128 .Lrt_ms_cleanup - __morestack
    .uleb128 0
.Lrt_ms_cs_end:

    .hidden DW.ref.__gcc_personality_v0
    .weak   DW.ref.__gcc_personality_v0
    .section .data.rel.local.DW.ref.__gcc_personality_v0,"awG",@progbits,DW.ref.__gcc_personality_v0,comdat
    .p2align 3
    .type   DW.ref.__gcc_personality_v0, @object
    .size   DW.ref.__gcc_personality_v0, 8
DW.ref.__gcc_personality_v0:
    .quad   __gcc_personality_v0
    .text
)");

// The thunks of this layer (SplitStackWraps.txt).
asm(RT_SPLIT_STACK_THUNK_MACROS
#include "SplitStackThunks.inc"
);

// Runs fn(arg) on the helper stack with the guard at 0, and gives the guard back after.
asm(R"(
    .text
    .p2align 4
    .globl rt_run_on_helper_stack
    .type rt_run_on_helper_stack, @function
rt_run_on_helper_stack:
    .cfi_startproc
    pushq  %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq   %rsp, %rbp
    .cfi_def_cfa_register %rbp
    pushq  %fs:0x70
    movq   -8(%rbp), %rax
    testq  %rax, %rax
    jz     1f
    movq   %fs:rt_split_helper_sp@tpoff, %rax
    testq  %rax, %rax
    jz     1f
    movq   %rax, %rsp
1:
    andq   $-16, %rsp
    movq   $0, %fs:0x70
    movq   %rdi, %rax
    movq   %rsi, %rdi
    call   *%rax
    movq   -8(%rbp), %rax
    movq   %rax, %fs:0x70
    leave
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size rt_run_on_helper_stack, .-rt_run_on_helper_stack
)");

extern "C" void rt_run_on_helper_stack(void (*fn)(void*), void* arg);

namespace rt::platform {

namespace {
// Each of the three stacks of a task-running thread, with a guard page below it.
constexpr std::size_t kThreadStackBytes = 64 * 1024;
}  // namespace

void runOnHelperStack(void (*fn)(void*), void* arg) {
  rt_run_on_helper_stack(fn, arg);
}

void setSegmentHooks(GrowHook grow, void (*raise)()) {
  rt_split_grow_hook = grow;
  rt_split_raise_hook = raise;
}

bool prepareThreadForSegments() {
  if (rt_split_helper_sp != nullptr) return true;
  const std::size_t page = pageSize();
  const std::size_t each = kThreadStackBytes + page;
  auto* m = static_cast<char*>(reserveLazy(3 * each));
  if (m == nullptr) return false;
  for (int i = 0; i < 3; ++i) protectNone(m + i * each, page);
  stack_t alt{};
  alt.ss_sp = m + each + page;
  alt.ss_size = kThreadStackBytes;
  if (sigaltstack(&alt, nullptr) != 0) {
    releaseRegion(m, 3 * each);
    return false;
  }
  rt_split_helper_sp = m + each;
  rt_split_unwind_sp = m + 3 * each;
  return true;
}

void clearStackGuard() {
  setGuard(nullptr);
}

}  // namespace rt::platform

#else

namespace rt::platform {
void runOnHelperStack(void (*fn)(void*), void* arg) {
  fn(arg);
}
void setSegmentHooks(GrowHook, void (*)()) {}
bool prepareThreadForSegments() {
  return true;
}
void clearStackGuard() {}
}  // namespace rt::platform

#endif
