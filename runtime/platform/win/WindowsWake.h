// WindowsWake: how a console handler wakes the main thread out of a blocking read on
// Windows, shared by win/Signals.cpp (which asks) and win/Descriptor.cpp (which reads).
//
// A POSIX read is interrupted by a signal; a Windows one is not. A read of a pipe or a
// device is made on a reader thread (win/Descriptor.cpp) while its caller waits for it and
// for the wake-up event; while a wake-up is asked (wakeMainThread() until
// stopWakingMainThread()) the caller returns with EINTR, as on POSIX.
// Locking: none; the event is a manual-reset event made once.
#pragma once

#include <windows.h>

namespace rt::platform::win {

// The manual-reset event that is set while a wake-up is asked.
HANDLE wakeEvent();

// True while a wake-up is asked.
bool wakeAsked();

}  // namespace rt::platform::win
