// GmpThunks: with segmented task stacks, the thunks through which the runtime and the
// program call the GMP routines they call from many functions (platform/SplitStack.h has
// the mechanism; platform/SplitStackWraps.txt lists them under `base`, the first layer to
// link GMP). Calls made through a thunk leave their callers the cheap stack check.
//
// Owns: those thunks, and GMP's memory functions until start-up sets its own
// (HeapAccounting.h). Builds without segmented stacks have neither.
// Invariants: every routine listed under `base` has its thunk here, and the layer links
// with --wrap for it (runtime/CMakeLists.txt generates both from the list). GMP's memory
// functions are always checked code (these, from static initialisation, or the count's):
// the shallow thunks of its init and clear give GMP's own frames 128 bytes, and what it
// allocates checks its own stack.
// Locking: none.
#pragma once

// The thunks have no C++ interface: callers call GMP as usual, and the link (--wrap) sends
// the calls through them.
