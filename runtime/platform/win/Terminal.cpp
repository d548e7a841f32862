// Terminal, on Windows: a descriptor is a console when msvcrt calls it a character device
// (_isatty) and its handle answers GetConsoleMode. _isatty alone is true for NUL and for a
// printer, which are not consoles.
#include "runtime/platform/Terminal.h"

#include <io.h>
#include <windows.h>

namespace rt::platform {

bool isConsole(int fd) {
  if (_isatty(fd) == 0) return false;
  const intptr_t handle = _get_osfhandle(fd);
  if (handle == -1) return false;
  DWORD mode = 0;
  return GetConsoleMode(reinterpret_cast<HANDLE>(handle), &mode) != 0;
}

}  // namespace rt::platform
