// The switch path: what a task does to wait, give way, end, wake another or fork.
//
// Owns: RT_SWITCH_PATH, the mark of the helpers on that path (taking the next task,
// starting it, leaving the current one, making a task ready, counting it). They are
// defined in their units' headers and inlined into each caller, where each is specialised
// for the reason of the switch and costs no register saves of its own; plain out-of-line
// wrappers serve the other callers. Measured: 5 to 8% of the instructions of a switch
// (pinned A/B on one processor: ping-pong 76.5 -> 72.2 ns, ring 39.2 -> 36.2 ns).
#pragma once

#define RT_SWITCH_PATH inline __attribute__((always_inline))
