// ContextSwitch: see ContextSwitch.h.
//
// x86-64 (System V) layout of a suspended context, from the saved stack pointer up:
//   +0x00 MXCSR (4 bytes), x87 control word (2 bytes)
//   +0x08 r12, +0x10 r13, +0x18 r14, +0x20 r15, +0x28 rbx, +0x30 rbp
//   +0x38 the address to resume at (the return address of the suspending call)
// A fresh context holds the entry function in rbx's place and the trampoline as its
// resume address; the trampoline calls the entry with the Transfer in rdi:rsi, as any
// switch leaves it there.
#include "runtime/platform/ContextSwitch.h"

#if defined(__x86_64__) && defined(__linux__) && !defined(QSORTT_BOOST_CONTEXT_SWITCH)

#include <cstdint>

asm(R"(
    .text
    .p2align 4
    .globl rt_jump_context
    .type rt_jump_context, @function
rt_jump_context:
    .cfi_startproc
    leaq   -0x38(%rsp), %rsp
    .cfi_adjust_cfa_offset 0x38
    stmxcsr (%rsp)
    fnstcw 0x4(%rsp)
    movq   %r12, 0x08(%rsp)
    movq   %r13, 0x10(%rsp)
    movq   %r14, 0x18(%rsp)
    movq   %r15, 0x20(%rsp)
    movq   %rbx, 0x28(%rsp)
    movq   %rbp, 0x30(%rsp)
    movq   %rsp, %rax
    movq   %rdi, %rsp
    ldmxcsr (%rsp)
    fldcw  0x4(%rsp)
    movq   0x08(%rsp), %r12
    movq   0x10(%rsp), %r13
    movq   0x18(%rsp), %r14
    movq   0x20(%rsp), %r15
    movq   0x28(%rsp), %rbx
    movq   0x30(%rsp), %rbp
    leaq   0x38(%rsp), %rsp
    movq   %rsi, %rdx
    movq   %rax, %rdi
    ret
    .cfi_endproc
    .size rt_jump_context, .-rt_jump_context

    .p2align 4
    .type rt_context_trampoline, @function
rt_context_trampoline:
    .cfi_startproc
    .cfi_undefined rip
    pushq  %rbp
    jmp    *%rbx
    .cfi_endproc
    .size rt_context_trampoline, .-rt_context_trampoline

    .p2align 4
    .type rt_context_fell_off, @function
rt_context_fell_off:
    .cfi_startproc
    .cfi_undefined rip
    ud2
    .cfi_endproc
    .size rt_context_fell_off, .-rt_context_fell_off
)");

extern "C" void rt_context_trampoline();
extern "C" void rt_context_fell_off();

extern "C" rt::platform::Context rt_make_context(void* top, std::size_t /*bytes*/,
                                                  void (*entry)(rt::platform::Transfer)) {
  auto sp = reinterpret_cast<std::uintptr_t>(top) & ~std::uintptr_t{15};
  auto* frame = reinterpret_cast<std::uintptr_t*>(sp - 0x40);
  std::uint32_t mxcsr = 0;
  std::uint16_t x87 = 0;
  asm volatile("stmxcsr %0" : "=m"(mxcsr));
  asm volatile("fnstcw %0" : "=m"(x87));
  frame[0] = mxcsr | (std::uintptr_t{x87} << 32);
  frame[1] = frame[2] = frame[3] = frame[4] = 0;                                 // r12..r15
  frame[5] = reinterpret_cast<std::uintptr_t>(entry);                            // rbx
  frame[6] = reinterpret_cast<std::uintptr_t>(&rt_context_fell_off);             // rbp
  frame[7] = reinterpret_cast<std::uintptr_t>(&rt_context_trampoline);          // resume
  return frame;
}

#else

#include <boost/context/detail/fcontext.hpp>

namespace ctx = boost::context::detail;

extern "C" rt::platform::Transfer rt_jump_context(rt::platform::Context to, void* data) {
  ctx::transfer_t t = ctx::jump_fcontext(to, data);
  return {t.fctx, t.data};
}

extern "C" rt::platform::Context rt_make_context(void* top, std::size_t bytes,
                                                  void (*entry)(rt::platform::Transfer)) {
  // Boost.Context hands the entry its own transfer type: two pointers, laid out and
  // passed as ours.
  static_assert(sizeof(ctx::transfer_t) == sizeof(rt::platform::Transfer));
  using BoostEntry = void (*)(ctx::transfer_t);
  return ctx::make_fcontext(
      top, bytes, reinterpret_cast<BoostEntry>(reinterpret_cast<void (*)()>(entry)));
}

#endif
