// ContextSwitch, on Windows: our own switch, which also switches the thread-information
// block's view of the stack.
//
// Windows keeps, per thread, where its stack lies (StackBase, StackLimit and
// DeallocationStack in the thread-information block) and, on i686, the chain of
// structured-exception records (ExceptionList). The unwinder checks every frame it walks
// against the stack's bounds, so a context must carry its own: without them a throw inside
// a task ends in terminate. Under Wine on x86-64 the ExceptionList word (gs:0) is used as
// well, so it is switched there too. A suspended context keeps, from its saved stack
// pointer up:
//
//   x86-64 (Win64 ABI): xmm6-xmm15 (+0x00..+0x9f), MXCSR and the x87 control word (+0xa0),
//     rbx rbp rdi rsi r12 r13 r14 r15 (+0xa8..+0xe0), gs:0, StackBase, StackLimit,
//     DeallocationStack (+0xe8..+0x100), then the resume address (+0x108);
//   i686: MXCSR and the x87 control word (+0x00), ebx esi edi ebp (+0x08..+0x14),
//     fs:0, StackBase, StackLimit, DeallocationStack (+0x18..+0x24), then the resume
//     address (+0x28).
//
// The primitive rt_win_jump(to, transfer) saves the caller's context, writes its stack
// pointer into transfer->from, and resumes `to`, which returns from its own rt_win_jump
// with the suspender's Transfer record (on the suspender's stack, intact while it stays
// suspended) and copies it at once. A fresh context resumes at rt_win_trampoline, which
// hands the record and the entry to rt_win_start.
//
// Windows fibers (CreateFiberEx/SwitchToFiber) would do the same, but a fiber allocates its
// own stack, and the runtime's stacks come from the stack pool, whose bounds the switch
// points check; measured under wine64 the fiber switch was no faster either (24-36 ns
// against 18-31 ns).
#include "runtime/platform/ContextSwitch.h"

#include <windows.h>

#include <cstdint>

namespace {

using rt::platform::Transfer;

}  // namespace

extern "C" Transfer* rt_win_jump(void* to, Transfer* transfer);
extern "C" [[noreturn]] void rt_win_start(Transfer* first, Transfer (*entry)(Transfer));

#if defined(__x86_64__)

asm(R"(
    .text
    .p2align 4
    .globl rt_win_jump
    .def rt_win_jump; .scl 2; .type 32; .endef
rt_win_jump:
    subq    $0x108, %rsp
    movaps  %xmm6, 0x00(%rsp)
    movaps  %xmm7, 0x10(%rsp)
    movaps  %xmm8, 0x20(%rsp)
    movaps  %xmm9, 0x30(%rsp)
    movaps  %xmm10, 0x40(%rsp)
    movaps  %xmm11, 0x50(%rsp)
    movaps  %xmm12, 0x60(%rsp)
    movaps  %xmm13, 0x70(%rsp)
    movaps  %xmm14, 0x80(%rsp)
    movaps  %xmm15, 0x90(%rsp)
    stmxcsr 0xa0(%rsp)
    fnstcw  0xa4(%rsp)
    movq    %rbx, 0xa8(%rsp)
    movq    %rbp, 0xb0(%rsp)
    movq    %rdi, 0xb8(%rsp)
    movq    %rsi, 0xc0(%rsp)
    movq    %r12, 0xc8(%rsp)
    movq    %r13, 0xd0(%rsp)
    movq    %r14, 0xd8(%rsp)
    movq    %r15, 0xe0(%rsp)
    movq    %gs:0x0, %rax
    movq    %rax, 0xe8(%rsp)
    movq    %gs:0x8, %rax
    movq    %rax, 0xf0(%rsp)
    movq    %gs:0x10, %rax
    movq    %rax, 0xf8(%rsp)
    movq    %gs:0x1478, %rax
    movq    %rax, 0x100(%rsp)
    movq    %rsp, (%rdx)
    movq    %rdx, %rax
    movq    %rcx, %rsp
    movaps  0x00(%rsp), %xmm6
    movaps  0x10(%rsp), %xmm7
    movaps  0x20(%rsp), %xmm8
    movaps  0x30(%rsp), %xmm9
    movaps  0x40(%rsp), %xmm10
    movaps  0x50(%rsp), %xmm11
    movaps  0x60(%rsp), %xmm12
    movaps  0x70(%rsp), %xmm13
    movaps  0x80(%rsp), %xmm14
    movaps  0x90(%rsp), %xmm15
    ldmxcsr 0xa0(%rsp)
    fldcw   0xa4(%rsp)
    movq    0xa8(%rsp), %rbx
    movq    0xb0(%rsp), %rbp
    movq    0xb8(%rsp), %rdi
    movq    0xc0(%rsp), %rsi
    movq    0xc8(%rsp), %r12
    movq    0xd0(%rsp), %r13
    movq    0xd8(%rsp), %r14
    movq    0xe0(%rsp), %r15
    movq    0xe8(%rsp), %rcx
    movq    %rcx, %gs:0x0
    movq    0xf0(%rsp), %rcx
    movq    %rcx, %gs:0x8
    movq    0xf8(%rsp), %rcx
    movq    %rcx, %gs:0x10
    movq    0x100(%rsp), %rcx
    movq    %rcx, %gs:0x1478
    addq    $0x108, %rsp
    ret

    .p2align 4
    .def rt_win_trampoline; .scl 3; .type 32; .endef
rt_win_trampoline:
    movq    %rax, %rcx
    movq    %rbx, %rdx
    andq    $-16, %rsp
    subq    $0x20, %rsp
    call    rt_win_start
    ud2
)");

namespace {
constexpr int kFrameWords = 0x110 / 8;  // the saved context and its resume address
constexpr int kRbx = 0xa8 / 8, kRbp = 0xb0 / 8, kMxcsr = 0xa0 / 8;
constexpr int kExceptionList = 0xe8 / 8, kStackBase = 0xf0 / 8, kStackLimit = 0xf8 / 8,
              kDeallocationStack = 0x100 / 8;
constexpr std::uintptr_t kEndOfChain = ~std::uintptr_t{0};
}  // namespace

#elif defined(__i386__)

asm(R"(
    .text
    .p2align 4
    .globl _rt_win_jump
    .def _rt_win_jump; .scl 2; .type 32; .endef
_rt_win_jump:
    movl    4(%esp), %ecx
    movl    8(%esp), %edx
    subl    $0x28, %esp
    stmxcsr 0x00(%esp)
    fnstcw  0x04(%esp)
    movl    %ebx, 0x08(%esp)
    movl    %esi, 0x0c(%esp)
    movl    %edi, 0x10(%esp)
    movl    %ebp, 0x14(%esp)
    movl    %fs:0x0, %eax
    movl    %eax, 0x18(%esp)
    movl    %fs:0x4, %eax
    movl    %eax, 0x1c(%esp)
    movl    %fs:0x8, %eax
    movl    %eax, 0x20(%esp)
    movl    %fs:0xe0c, %eax
    movl    %eax, 0x24(%esp)
    movl    %esp, (%edx)
    movl    %edx, %eax
    movl    %ecx, %esp
    ldmxcsr 0x00(%esp)
    fldcw   0x04(%esp)
    movl    0x08(%esp), %ebx
    movl    0x0c(%esp), %esi
    movl    0x10(%esp), %edi
    movl    0x14(%esp), %ebp
    movl    0x18(%esp), %ecx
    movl    %ecx, %fs:0x0
    movl    0x1c(%esp), %ecx
    movl    %ecx, %fs:0x4
    movl    0x20(%esp), %ecx
    movl    %ecx, %fs:0x8
    movl    0x24(%esp), %ecx
    movl    %ecx, %fs:0xe0c
    addl    $0x28, %esp
    ret

    .p2align 4
    .def _rt_win_trampoline; .scl 3; .type 32; .endef
_rt_win_trampoline:
    andl    $-16, %esp
    subl    $8, %esp
    pushl   %ebx
    pushl   %eax
    call    _rt_win_start
    ud2
)");

namespace {
constexpr int kFrameWords = 0x2c / 4;
constexpr int kRbx = 0x08 / 4, kRbp = 0x14 / 4, kMxcsr = 0;
constexpr int kExceptionList = 0x18 / 4, kStackBase = 0x1c / 4, kStackLimit = 0x20 / 4,
              kDeallocationStack = 0x24 / 4;
constexpr std::uintptr_t kEndOfChain = ~std::uintptr_t{0};
}  // namespace

#else
#error "the Windows context switch is written for x86-64 and i686"
#endif

extern "C" void rt_win_trampoline();

extern "C" void rt_win_start(Transfer* first, Transfer (*entry)(Transfer)) {
  const Transfer last = entry(*first);
  Transfer leaving{nullptr, last.data};
  rt_win_jump(last.from, &leaving);
  __builtin_trap();  // a context that returned is never resumed
}

extern "C" rt::platform::Transfer rt_switch_context(rt::platform::Context to, void* data) {
  Transfer here{nullptr, data};
  return *rt_win_jump(to, &here);
}

extern "C" rt::platform::Context rt_make_context(
    void* top, std::size_t bytes, rt::platform::Transfer (*entry)(rt::platform::Transfer),
    void* /*guard*/) {
  auto sp = reinterpret_cast<std::uintptr_t>(top) & ~std::uintptr_t{15};
  // The frame starts 16-aligned, as the saves of the vector registers need.
  auto* frame = reinterpret_cast<std::uintptr_t*>(
      (sp - 16 - kFrameWords * sizeof(std::uintptr_t)) & ~std::uintptr_t{15});
  for (int i = 0; i < kFrameWords; ++i) frame[i] = 0;
  std::uint32_t mxcsr = 0;
  std::uint16_t x87 = 0;
  asm volatile("stmxcsr %0" : "=m"(mxcsr));
  asm volatile("fnstcw %0" : "=m"(x87));
  auto* controls = reinterpret_cast<std::uint32_t*>(&frame[kMxcsr]);
  controls[0] = mxcsr;
  controls[1] = x87;
  frame[kRbx] = reinterpret_cast<std::uintptr_t>(entry);
  frame[kRbp] = 0;
  // The stack's bounds, as the unwinder checks them: the top, and the start of the stack's
  // region (`bytes` below the top: the slack below the limit the switch points check is
  // part of the stack too, as StackOverflow is raised and unwound there, and so is the room
  // below the guard page, where a fault on the guard is handled: StackFault.h).
  const std::uintptr_t low = reinterpret_cast<std::uintptr_t>(top) - bytes;
  frame[kExceptionList] = kEndOfChain;
  frame[kStackBase] = reinterpret_cast<std::uintptr_t>(top);
  frame[kStackLimit] = low;
  frame[kDeallocationStack] = low;
  frame[kFrameWords - 1] = reinterpret_cast<std::uintptr_t>(&rt_win_trampoline);
  return frame;
}
