// ContextSwitch: the raw switch between two execution contexts on their own stacks.
//
// Owns: the layout of a suspended context (the callee-saved registers, the floating-point
// control words, with segmented stacks the stack guard, and the resume address, kept on
// the suspended stack) and the two primitives below. sched/TaskContext.cpp is the only
// user.
//
// On x86-64 the switch is our own, made to keep the processor's return-address predictor
// in step. Every switch is made from one call site and resumes the other context with a
// `ret`, so the first return after a switch lands where the predictor expects, and when
// the two contexts stopped in the same chain of calls (tasks switch from a few places) so
// do all the returns after it. A switch that ends with an indirect jump instead leaves
// the predictor one entry off, and each of the next returns (half a dozen frames, up to
// the slot operation) is mispredicted. A context also leaves for good from its first
// frame's caller: its entry returns where to go, with no frame of its own left on the
// predictor, so the context it resumes finds its own returns still there. Elsewhere (or
// built with QSORTT_BOOST_CONTEXT_SWITCH) the primitives forward to Boost.Context's.
//
// Invariants: a context is resumed at most once per suspension; `jumpContext` returns in
// the resumed context the Transfer that the next switch into it passes.
// Locking: none; the caller owns both contexts for the duration of the switch.
#pragma once

#include <cstddef>

namespace rt::platform {

// A suspended context: the address where its registers were saved.
using Context = void*;

// What a switch hands to the context it resumes: the context it suspended, and a word.
struct Transfer {
  Context from;
  void* data;
};

}  // namespace rt::platform

// The primitives themselves (ContextSwitch.cpp); call them through the names below.
extern "C" rt::platform::Transfer rt_switch_context(rt::platform::Context to, void* data);
extern "C" rt::platform::Context rt_make_context(
    void* top, std::size_t bytes, rt::platform::Transfer (*entry)(rt::platform::Transfer),
    void* guard);

namespace rt::platform {

// Suspends the calling context and resumes `to`, handing it {the caller's context,
// data}. Returns when another switch resumes the caller, with what that switch handed.
inline Transfer jumpContext(Context to, void* data) { return rt_switch_context(to, data); }

// A fresh context on the stack whose highest address is `top` (`bytes` usable below it):
// the first switch into it calls `entry` with that switch's Transfer. When `entry`
// returns {to, data}, the context switches to `to`, handing it `data`, and is never
// resumed again (the stack may then be reused). With segmented stacks (SplitStack.h) the
// context starts with `guard` as its stack guard (null: no checks); elsewhere it is
// ignored.
inline Context makeContext(void* top, std::size_t bytes, Transfer (*entry)(Transfer),
                           void* guard = nullptr) {
  return rt_make_context(top, bytes, entry, guard);
}

}  // namespace rt::platform
