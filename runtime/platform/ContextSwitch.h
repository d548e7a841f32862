// ContextSwitch: the raw switch between two execution contexts on their own stacks.
//
// Owns: the layout of a suspended context (the callee-saved registers, the floating-point
// control words and the resume address, kept on the suspended stack) and the two
// primitives below. Task.cpp is the only user.
//
// On x86-64 the switch is our own: it resumes the other context with a `ret`, so the
// processor's return-address predictor stays in step. A context that suspends at a call
// site and one that resumes at the same call site (every task switches from the same few
// places) then have every return after the switch predicted; a switch that ends with an
// indirect jump instead leaves the predictor one entry off, and each of the next returns
// (half a dozen frames, up to the slot operation) is mispredicted. Elsewhere (or built
// with QSORTT_BOOST_CONTEXT_SWITCH) the primitives forward to Boost.Context's, which keep
// the same contract and the same layout.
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
extern "C" rt::platform::Transfer rt_jump_context(rt::platform::Context to, void* data);
extern "C" rt::platform::Context rt_make_context(void* top, std::size_t bytes,
                                                  void (*entry)(rt::platform::Transfer));

namespace rt::platform {

// Suspends the calling context and resumes `to`, handing it {the caller's context,
// data}. Returns when another switch resumes the caller, with what that switch handed.
inline Transfer jumpContext(Context to, void* data) { return rt_jump_context(to, data); }

// A fresh context on the stack whose highest address is `top` (`bytes` usable below it):
// the first switch into it calls `entry` with that switch's Transfer. `entry` never
// returns; it leaves by switching away for good.
inline Context makeContext(void* top, std::size_t bytes, void (*entry)(Transfer)) {
  return rt_make_context(top, bytes, entry);
}

}  // namespace rt::platform
