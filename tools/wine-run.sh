#!/bin/sh
# Runs a Windows program under Wine: the windows presets' CMAKE_CROSSCOMPILING_EMULATOR,
# so that CTest and GoogleTest's discovery run the tests through it.
#
# One prefix for every run (QSORTT_WINEPREFIX, else WINEPREFIX, else the clone's own
# build-wine/; Wine makes it on the first run, in about 20 s), Wine's own messages off
# (WINEDEBUG=-all), and the loader QSORTT_WINE (default wine64: the x86-64 programs; a
# host that runs 32-bit ones uses wine).
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEPREFIX="${QSORTT_WINEPREFIX:-${WINEPREFIX:-$(cd "$(dirname "$0")/.." && pwd)/build-wine}}"
loader="${QSORTT_WINE:-wine64}"
if ! command -v "$loader" >/dev/null 2>&1 && [ -x "/usr/lib/wine/$loader" ]; then
  loader="/usr/lib/wine/$loader"  # Debian keeps wine64 out of PATH
fi
exec "$loader" "$@"
