// Memory policy: how the C library's allocator is set up for a run.
//
// Owns: the allocator's settings that depend on the shape of the run, chosen once before
// the scheduler starts any thread. Start-up applies them for the program; a benchmark
// that starts the scheduler itself applies them too, so that it measures what the
// program runs with.
// Invariants: applied before the scheduler starts (the arena cap, once set, stays for the
// life of the process).
// Locking: none; the main thread alone, before the scheduler starts any thread.
#pragma once

#include <cstdint>

namespace rt {

// Sets up malloc for a run with `workerCount` workers.
void applyMemoryPolicy(std::uint32_t workerCount);

}  // namespace rt
