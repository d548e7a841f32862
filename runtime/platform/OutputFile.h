// Files the runtime writes on its own account (the statistics destination), and raw
// writes to a descriptor.
//
// Owns: nothing beyond the descriptors it hands out; the caller closes them.
// Invariants: a descriptor from createOutputFile is never inherited by a child process.
// Locking: none; each call is one or a few system calls.
#pragma once

#include <cstddef>
#include <string_view>

namespace rt::platform {

// Creates `path`, or truncates it when it exists, for writing (mode 0644 before the
// umask). Returns the descriptor, or -1 when the file cannot be opened.
int createOutputFile(const char* path);

// Writes all of `data` to `fd`, retrying after interrupted and partial writes (a stuck
// exit may end the process in between: StuckExit.h). Returns false when the descriptor
// refuses the data; what was written stays written.
bool writeFully(int fd, std::string_view data);

void closeOutputFile(int fd);

}  // namespace rt::platform
