// StackFault: a fault on a task stack's guard page turned into a call on that stack, so that
// an overflow in code with no switch point (a library, a deep recursion in a leaf) becomes
// the task's StackOverflow failure rather than the end of the process.
//
// Owns: the process's fault handler for stack guards (Windows: a vectored exception handler;
// POSIX: nothing, segmented stacks check every prologue and fixed stacks end by the fault).
// Invariant: `raise` runs on the faulting stack, in the room the stack keeps below its guard
// (kStackFaultRoom), as if called from the faulting instruction; it never returns.
// Locking: none; the handler reads only the faulting thread's own state.
#pragma once

namespace rt::platform {

// `owns(sp)`: the stack pointer lies on the running task's stack (the handler acts only
// then). Set once, before any task runs; later calls change nothing.
void handleStackFaults(bool (*owns)(const char* sp), void (*raise)());

// Makes the calling thread keep room on its stacks for the fault handler (Windows: the
// thread's stack guarantee); called by every thread that runs tasks.
void keepStackFaultRoom();

}  // namespace rt::platform
