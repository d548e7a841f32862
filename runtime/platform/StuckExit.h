// Stuck exit: the end at once of a run that the user wants over while its output waits on a
// descriptor that takes nothing more (a full pipe nobody reads, a terminal held by flow
// control).
//
// Owns: the status such an end gives, once armed. Armed (by a second console interrupt),
// every write of the platform layer looks at its descriptor before it starts and again
// when a signal interrupts it: a descriptor that cannot take a single byte more ends the
// process at once, flushing nothing; one that can lets the write go on. So an exit that
// is merely under way still completes with all its output, and only one that waits for
// good is cut short. (On Windows, where a pipe tells its writer nothing about the room
// left in it, arming ends the process at once: win/StuckExit.cpp.)
//
// Invariants: armed at most once (the first status stays) and never disarmed; unarmed, a
// check is one atomic load.
// Locking: none; one atomic, safe from any thread.
#pragma once

namespace rt::platform {

// From now on a write that finds its descriptor unable to take more ends the process with
// `status`.
void endAtOnceWhenOutputStalls(int status);
bool outputStallEndArmed();

// For the platform's writers: before a write to `fd`, and after one a signal interrupted.
// Ends the process when armed and `fd` cannot take a byte now; returns otherwise.
void checkOutputStall(int fd);

}  // namespace rt::platform
