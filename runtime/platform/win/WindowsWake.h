// WindowsWake: how a console handler wakes the main thread out of a blocking read on
// Windows, shared by win/Signals.cpp (which asks) and win/Descriptor.cpp (which reads).
//
// A POSIX read is interrupted by a signal; a Windows one is not. While a wake-up is asked
// (wakeMainThread() until stopWakingMainThread()), a read of a console is cancelled
// (CancelSynchronousIo on the main thread, repeated by the event thread every few
// milliseconds) and a read of a pipe, which Wine cannot cancel, is never started without
// data to read: the reader waits for data in short steps, watching the wake-up event.
// Either read then reports EINTR, as on POSIX.
// Locking: none; the event is a manual-reset event made once.
#pragma once

#include <windows.h>

namespace rt::platform::win {

// The manual-reset event that is set while a wake-up is asked.
HANDLE wakeEvent();

// True while a wake-up is asked.
bool wakeAsked();

}  // namespace rt::platform::win
