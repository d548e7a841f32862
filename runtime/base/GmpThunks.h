// GmpThunks: with segmented task stacks, the thunks through which the runtime and the
// program call the GMP routines they call from many functions (platform/SplitStack.h has
// the mechanism; platform/SplitStackWraps.txt lists them under `base`, the first layer to
// link GMP). Calls made through a thunk leave their callers the cheap stack check.
//
// Owns: those thunks, and nothing else. Builds without segmented stacks have none.
// Invariants: every routine listed under `base` has its thunk here, and the layer links
// with --wrap for it (runtime/CMakeLists.txt generates both from the list).
// Locking: none.
#pragma once

// The thunks have no C++ interface: callers call GMP as usual, and the link (--wrap) sends
// the calls through them.
