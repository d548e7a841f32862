#!/usr/bin/env bash
# The Windows programs (make windows, make test-windows): GMP cross-built once per machine
# (tools/build-gmp-cross.sh, cached outside the clone), then the windows-x64 and windows-x86
# presets. `build` builds both programs; `test` builds everything, runs the x86-64 tests
# under wine64 (one prefix, its server kept running for the phase), and the 32-bit tests
# only where this host runs 32-bit Windows programs, otherwise saying why they are skipped.
#
# Usage: tools/windows.sh build|test
set -uo pipefail
cd "$(dirname "$0")/.."
mode=${1:?usage: tools/windows.sh build|test}

QSORTT_GMP_PREFIX_X64=$(tools/build-gmp-cross.sh x86_64-w64-mingw32 | tail -n1) || exit 1
QSORTT_GMP_PREFIX_X86=$(tools/build-gmp-cross.sh i686-w64-mingw32 | tail -n1) || exit 1
export QSORTT_GMP_PREFIX_X64 QSORTT_GMP_PREFIX_X86

targets=()
[ "$mode" = build ] && targets=(qsortt)
status=0
for preset in windows-x64 windows-x86; do
  tools/build.sh --configure "$preset" "${targets[@]}" || exit 1
  file -b "build-$preset/qsortt.exe" | sed "s|^|build-$preset/qsortt.exe: |"
done
[ "$mode" = build ] && exit 0

export WINEDEBUG=-all
export WINEPREFIX=${QSORTT_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/qsortt/wine}
mkdir -p "$(dirname "$WINEPREFIX")"
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
"$wineserver" -p
trap '"$wineserver" -k' EXIT
# The first run makes the prefix (about 20 s): before the tests, not inside one.
tools/wine-run.sh build-windows-x64/qsortt.exe +RTS --info >/dev/null 2>&1 </dev/null

ctest --preset windows-x64 || status=1

if QSORTT_WINE=wine timeout 60 tools/wine-run.sh build-windows-x86/qsortt.exe +RTS --info -RTS \
     </dev/null 2>/dev/null | grep -q i386-unknown-mingw32; then
  ctest --preset windows-x86 || status=1
else
  echo "windows-x86: tests skipped: this host cannot run 32-bit Windows programs (wine cannot" \
       "execute 32-bit x86 code here); build-windows-x86/qsortt.exe is built and linked"
fi
exit $status
