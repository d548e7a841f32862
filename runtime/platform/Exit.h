// Process exit: the one way the runtime ends the process.
//
// Owns: the final exit. It flushes the C library's streams (error lines and statistics go
// through them) and ends the process with _exit, so that no static destructor runs while
// another thread may still use what it destroys.
// Locking: none; safe from any thread.
#pragma once

namespace rt::platform {

// Flushes the C library's streams, then ends the process.
[[noreturn]] void exitProcess(int status);

// Ends the process at once, flushing nothing.
[[noreturn]] void exitAtOnce(int status);

}  // namespace rt::platform
