// StackFault on Windows (StackFault.h).
//
// A task stack's guard page is a PAGE_GUARD page kStackFaultRoom above the start of its
// region (whose first page is inaccessible), and the thread-information block gives the
// task's stack as starting at the region (ContextSwitch). The system treats the first touch
// of that page as a stack overflow inside the thread's guarantee (keepStackFaultRoom:
// SetThreadStackGuarantee of the same room): it clears the guard and raises
// EXCEPTION_STACK_OVERFLOW on the faulting stack, in the room below. The vectored handler
// then resumes the thread at rt_win_stack_fault, as if the faulting instruction had called
// it, which calls `raise` (the C++ throw of StackOverflow unwinds from there through the
// faulting frames). The pool arms the guard again when the stack is released.
#include "runtime/platform/StackFault.h"

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "runtime/platform/VirtualMemory.h"

namespace {

std::atomic<bool (*)(const char*)> gOwns{nullptr};
void (*gRaise)() = nullptr;  // written before gOwns

}  // namespace

extern "C" [[noreturn]] void rt_win_raise_stack_fault() {
  gRaise();
  __builtin_trap();
}

// Called with the faulting instruction's address as its return address; keeps a frame
// that the unwinder walks back through to the faulting one.
#if defined(__x86_64__)
asm(R"(
    .text
    .p2align 4
    .globl rt_win_stack_fault
    .def rt_win_stack_fault; .scl 2; .type 32; .endef
    .seh_proc rt_win_stack_fault
rt_win_stack_fault:
    pushq   %rbp
    .seh_pushreg %rbp
    movq    %rsp, %rbp
    .seh_setframe %rbp, 0
    .seh_endprologue
    andq    $-16, %rsp
    subq    $0x20, %rsp
    call    rt_win_raise_stack_fault
    ud2
    .seh_endproc
)");
#elif defined(__i386__)
asm(R"(
    .text
    .p2align 4
    .globl _rt_win_stack_fault
    .def _rt_win_stack_fault; .scl 2; .type 32; .endef
_rt_win_stack_fault:
    pushl   %ebp
    movl    %esp, %ebp
    andl    $-16, %esp
    call    _rt_win_raise_stack_fault
    ud2
)");
#endif

extern "C" void rt_win_stack_fault();

namespace rt::platform {

namespace {

LONG CALLBACK onException(EXCEPTION_POINTERS* info) {
  const DWORD code = info->ExceptionRecord->ExceptionCode;
  if (code != EXCEPTION_STACK_OVERFLOW) return EXCEPTION_CONTINUE_SEARCH;
  bool (*owns)(const char*) = gOwns.load(std::memory_order_acquire);
  CONTEXT* c = info->ContextRecord;
#if defined(__x86_64__)
  auto sp = static_cast<std::uintptr_t>(c->Rsp);
  const auto pc = static_cast<std::uintptr_t>(c->Rip);
#else
  auto sp = static_cast<std::uintptr_t>(c->Esp);
  const auto pc = static_cast<std::uintptr_t>(c->Eip);
#endif
  if (owns == nullptr || !owns(reinterpret_cast<const char*>(sp)))
    return EXCEPTION_CONTINUE_SEARCH;
  // A call from the faulting instruction: its address as the return address.
  sp -= sizeof(std::uintptr_t);
  *reinterpret_cast<std::uintptr_t*>(sp) = pc;
  const auto stub = reinterpret_cast<std::uintptr_t>(&rt_win_stack_fault);
#if defined(__x86_64__)
  c->Rsp = sp;
  c->Rip = stub;
#else
  c->Esp = static_cast<DWORD>(sp);
  c->Eip = static_cast<DWORD>(stub);
#endif
  return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

void handleStackFaults(bool (*owns)(const char*), void (*raise)()) {
  if (gOwns.load(std::memory_order_acquire) != nullptr) return;
  gRaise = raise;
  AddVectoredExceptionHandler(1, onException);
  gOwns.store(owns, std::memory_order_release);
  keepStackFaultRoom();
}

void keepStackFaultRoom() {
  ULONG room = static_cast<ULONG>(kStackFaultRoom);
  SetThreadStackGuarantee(&room);
}

}  // namespace rt::platform
