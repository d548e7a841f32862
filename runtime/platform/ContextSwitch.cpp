// ContextSwitch: see ContextSwitch.h.
//
// x86-64 (System V) layout of a suspended context, from the saved stack pointer up:
//   +0x00 MXCSR (4 bytes), x87 control word (2 bytes)
//   +0x08 r12, +0x10 r13, +0x18 r14, +0x20 r15, +0x28 rbx, +0x30 rbp
//   with segmented stacks: +0x38 the stack guard (%fs:0x70, platform/SplitStack.h)
//   then the address to resume at (the return address of the suspending call)
// rt_switch_context is the one call site of rt_jump_context, so that every suspended
// context's resume address is the same and the predictor's guess for the switch's `ret`
// is right. A fresh context holds the entry function in rbx's place and the trampoline
// as its resume address: the trampoline calls the entry with the Transfer in rdi:rsi (as
// any switch leaves it there) and, when the entry returns {to, data}, goes on into
// rt_switch_context as if called from a frame that no longer exists.
#include "runtime/platform/ContextSwitch.h"

#include <cstdint>

#if defined(__x86_64__) && defined(__linux__) && !defined(QSORTT_BOOST_CONTEXT_SWITCH)

// The frame's size (RT_CTX_FRAME) and the guard's save and restore (RT_CTX_SAVE_GUARD,
// RT_CTX_LOAD_GUARD), for builds with segmented stacks.
#if defined(QSORTT_SPLIT_STACK)
#define RT_CTX_FRAME "0x40"
#define RT_CTX_SAVE_GUARD "    movq   %fs:0x70, %rax\n    movq   %rax, 0x38(%rsp)\n"
#define RT_CTX_LOAD_GUARD "    movq   0x38(%rsp), %rcx\n    movq   %rcx, %fs:0x70\n"
#else
#define RT_CTX_FRAME "0x38"
#define RT_CTX_SAVE_GUARD ""
#define RT_CTX_LOAD_GUARD ""
#endif

asm(R"(
    .text
    .p2align 4
    .type rt_jump_context, @function
rt_jump_context:
    .cfi_startproc
    leaq   -)" RT_CTX_FRAME R"((%rsp), %rsp
    .cfi_adjust_cfa_offset )" RT_CTX_FRAME R"(
    stmxcsr (%rsp)
    fnstcw 0x4(%rsp)
    movq   %r12, 0x08(%rsp)
    movq   %r13, 0x10(%rsp)
    movq   %r14, 0x18(%rsp)
    movq   %r15, 0x20(%rsp)
    movq   %rbx, 0x28(%rsp)
    movq   %rbp, 0x30(%rsp)
)" RT_CTX_SAVE_GUARD R"(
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
)" RT_CTX_LOAD_GUARD R"(
    leaq   )" RT_CTX_FRAME R"((%rsp), %rsp
    movq   %rsi, %rdx
    movq   %rax, %rdi
    ret
    .cfi_endproc
    .size rt_jump_context, .-rt_jump_context

    .p2align 4
    .globl rt_switch_context
    .type rt_switch_context, @function
rt_switch_context:
    .cfi_startproc
    call   rt_jump_context
    ret
    .cfi_endproc
    .size rt_switch_context, .-rt_switch_context

    .p2align 4
    .type rt_context_trampoline, @function
rt_context_trampoline:
    .cfi_startproc
    .cfi_undefined rip
    call   *%rbx
    movq   %rax, %rdi
    movq   %rdx, %rsi
    pushq  %rbp
    jmp    rt_switch_context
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

extern "C" rt::platform::Context rt_make_context(
    void* top, std::size_t /*bytes*/, rt::platform::Transfer (*entry)(rt::platform::Transfer),
    [[maybe_unused]] void* guard) {
#if defined(QSORTT_SPLIT_STACK)
  constexpr int kWords = 9;
#else
  constexpr int kWords = 8;
#endif
  auto sp = reinterpret_cast<std::uintptr_t>(top) & ~std::uintptr_t{15};
  auto* frame = reinterpret_cast<std::uintptr_t*>(sp - kWords * 8);
  std::uint32_t mxcsr = 0;
  std::uint16_t x87 = 0;
  asm volatile("stmxcsr %0" : "=m"(mxcsr));
  asm volatile("fnstcw %0" : "=m"(x87));
  frame[0] = mxcsr | (std::uintptr_t{x87} << 32);
  frame[1] = frame[2] = frame[3] = frame[4] = 0;                           // r12..r15
  frame[5] = reinterpret_cast<std::uintptr_t>(entry);                      // rbx
  frame[6] = reinterpret_cast<std::uintptr_t>(&rt_context_fell_off);       // rbp
#if defined(QSORTT_SPLIT_STACK)
  frame[7] = reinterpret_cast<std::uintptr_t>(guard);  // stack guard
#endif
  frame[kWords - 1] = reinterpret_cast<std::uintptr_t>(&rt_context_trampoline);  // resume
  return frame;
}

#else

#include <boost/context/detail/fcontext.hpp>

namespace ctx = boost::context::detail;

namespace {

// A fresh context's handle points at this record (at the top of its stack) with the low
// bit set; Boost.Context's own handles are 16-byte aligned. The first switch into it
// passes the entry to boostEntry through tlStarting, read before anything else can run
// on the thread.
struct StartRecord {
  ctx::fcontext_t context;
  rt::platform::Transfer (*entry)(rt::platform::Transfer);
};

thread_local rt::platform::Transfer (*tlStarting)(rt::platform::Transfer) = nullptr;

void boostEntry(ctx::transfer_t t);

}  // namespace

extern "C" rt::platform::Transfer rt_switch_context(rt::platform::Context to, void* data) {
  const auto bits = reinterpret_cast<std::uintptr_t>(to);
  if ((bits & 1) != 0) {
    auto* start = reinterpret_cast<StartRecord*>(bits & ~std::uintptr_t{1});
    tlStarting = start->entry;
    to = start->context;
  }
  ctx::transfer_t t = ctx::jump_fcontext(to, data);
  return {t.fctx, t.data};
}

namespace {

void boostEntry(ctx::transfer_t t) {
  rt::platform::Transfer (*entry)(rt::platform::Transfer) = tlStarting;
  rt::platform::Transfer last = entry({t.fctx, t.data});
  rt_switch_context(last.from, last.data);  // (`last.from` may be a fresh context too)
  __builtin_unreachable();
}

}  // namespace

extern "C" rt::platform::Context rt_make_context(
    void* top, std::size_t bytes, rt::platform::Transfer (*entry)(rt::platform::Transfer),
    void* /*guard: no segmented stacks with this switch*/) {
  auto at = (reinterpret_cast<std::uintptr_t>(top) - sizeof(StartRecord)) & ~std::uintptr_t{15};
  auto* start = reinterpret_cast<StartRecord*>(at);
  const std::size_t used = reinterpret_cast<std::uintptr_t>(top) - at;
  start->entry = entry;
  start->context = ctx::make_fcontext(start, bytes - used, boostEntry);
  return reinterpret_cast<rt::platform::Context>(at | 1);
}

#endif
