// ProcessBarrier: a memory barrier executed by every running thread of the process.
//
// Owns: the system's process-wide barrier (membarrier, private expedited), registered once.
// It lets a lock give its usual holder a path without any locked instruction: the rare
// other party pays for the ordering with one system call instead (OwnerBiasedLock).
// Invariants: processBarrier() is called only after enableProcessBarrier() returned true.
// Locking: none; registration is done once, under a once-flag.
#pragma once

namespace rt::platform {

// Registers the process for the barrier; false when the system does not offer it.
bool enableProcessBarrier();

// Returns once every thread of the process that was running has passed a full memory
// barrier: a store made by such a thread before that point is visible to the caller
// afterwards, and a load made by it after that point sees the caller's earlier stores.
// False when the system failed it (it does not, once registered; a caller that relies
// on the barrier cannot go on without it).
[[nodiscard]] bool processBarrier();

}  // namespace rt::platform
