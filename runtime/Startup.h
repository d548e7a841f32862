// Start-up, shut-down and the top-level failure handling (interface; the start-up unit
// completes it).
#pragma once

#include "runtime/Failure.h"

namespace rt {

using EntryAction = void (*)();

// Called by the process entry point. Never returns.
[[noreturn]] void runtimeMain(int argc, char** argv, EntryAction entry);

}  // namespace rt
