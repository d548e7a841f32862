// Terminal: whether a descriptor is an interactive console.
//
// Owns: the console test behind the streams' choice of buffer mode. A descriptor is a
// console when it refers to a terminal; a redirected file, a pipe and /dev/null are not.
// Locking: none; the call is a pure query of the descriptor.
#pragma once

namespace rt::platform {

// True when `fd` is an open descriptor of a terminal.
bool isConsole(int fd);

}  // namespace rt::platform
