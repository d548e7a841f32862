#!/usr/bin/env bash
# The Windows programs (make windows, make test-windows): GMP cross-built once per machine
# (tools/build-gmp-cross.sh, cached outside the clone), then the windows-x64 and windows-x86
# presets.
#
# `build` builds both programs. `test` (a phase of make test) builds the x86-64 program
# with its tests and the 32-bit program, then, under wine64 with one prefix whose server
# runs for the whole phase:
#   - the x86-64 unit tests and WindowsEndToEnd.sh (ctest --preset windows-x64, each test
#     with a timeout);
#   - the Linux build's end-to-end tests against the x86-64 program (SharedEndToEnd.sh;
#     their test programs are the default preset's, built here when missing);
#   - the 32-bit tests, built and run only where this host runs 32-bit Windows programs,
#     otherwise skipped with the reason printed.
# Every test skipped under Wine is named with its reason (tests/CMakeLists.txt's
# windows_skipped, SharedEndToEnd.sh). The server is stopped at the end, also on failure.
#
# The prefix is the clone's own (build-wine/, made on the first run in about 20 s) unless
# QSORTT_WINEPREFIX names another: stopping the server ends every program of its prefix,
# so two clones testing at once must not share one.
#
# Usage: tools/windows.sh build|test
set -uo pipefail
cd "$(dirname "$0")/.."
mode=${1:-}
case $mode in
  build | test) ;;
  *)
    echo "usage: tools/windows.sh build|test" >&2
    exit 2
    ;;
esac

# GMP for both targets at once: a good part of a cold build is GMP's configure, a serial
# script of some 4-8 minutes per target, so the two overlap even on two processors. A warm
# cache answers at once.
prefixes=$(mktemp -d)
tools/build-gmp-cross.sh x86_64-w64-mingw32 >"$prefixes/x64" &
x64=$!
tools/build-gmp-cross.sh i686-w64-mingw32 >"$prefixes/x86" &
x86=$!
wait "$x64" || { wait "$x86"; rm -rf "$prefixes"; exit 1; }
wait "$x86" || { rm -rf "$prefixes"; exit 1; }
QSORTT_GMP_PREFIX_X64=$(tail -n1 "$prefixes/x64")
QSORTT_GMP_PREFIX_X86=$(tail -n1 "$prefixes/x86")
rm -rf "$prefixes"
export QSORTT_GMP_PREFIX_X64 QSORTT_GMP_PREFIX_X86

built() { file -b "build-$1/qsortt.exe" | sed "s|^|build-$1/qsortt.exe: |"; }

if [ "$mode" = build ]; then
  for preset in windows-x64 windows-x86; do
    tools/build.sh --configure "$preset" qsortt || exit 1
    built "$preset"
  done
  exit 0
fi

# The 32-bit program alone first: whether its tests are built depends on whether it runs.
tools/build.sh --configure windows-x86 qsortt || exit 1
built windows-x86
tools/build.sh --configure windows-x64 || exit 1
built windows-x64
# The Linux build's end-to-end test programs (make check has built them already in make test).
e2e_tests=(ProgramEndToEndTest EndToEndStreamsTest EndToEndOptionsTest EndToEndStartupTest
  EndToEndLookingInsideTest)
tools/build.sh default "${e2e_tests[@]}" || exit 1

export WINEDEBUG=-all
export WINEPREFIX=${QSORTT_WINEPREFIX:-$PWD/build-wine}
export QSORTT_WINEPREFIX=$WINEPREFIX
mkdir -p "$WINEPREFIX"
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
if ! "$wineserver" -p; then
  # (-p fails when a server already runs for this prefix: another phase, or one left over.)
  echo "windows: could not start Wine's server for $WINEPREFIX (one already running for" \
    "it? stop it with: WINEPREFIX=$WINEPREFIX $wineserver -k)" >&2
  exit 1
fi
keeper=
hold=$(mktemp -d)
stop_wine() {
  [ -n "$keeper" ] && kill "$keeper" 2>/dev/null
  "$wineserver" -k 2>/dev/null
  "$wineserver" -w 2>/dev/null
  rm -rf "$hold"
}
trap stop_wine EXIT
# A program kept waiting at its prompt for the whole phase, started before any test, its
# streams on /dev/null and on a FIFO it alone holds (so no line ever comes): the first
# program of a prefix starts Wine's services (and makes the prefix on the first run), and
# they keep the standard streams they were started with. Started by a test, they would
# hold the test's output pipe open, and the test would never end.
mkfifo "$hold/input"
exec 8<>"$hold/input"
tools/wine-run.sh build-windows-x64/qsortt.exe <&8 >/dev/null 2>&1 &
keeper=$!
exec 8>&-
# Ready once a program runs to its end.
tools/wine-run.sh build-windows-x64/qsortt.exe +RTS --info -RTS </dev/null >/dev/null 2>&1

status=0
sed 's/^/not built for Windows: /' build-windows-x64/tests/skipped-under-windows.txt
ctest --preset windows-x64 || status=1

echo "the Linux build's end-to-end tests against build-windows-x64/qsortt.exe:"
tests/windows/SharedEndToEnd.sh build/tests "$PWD/build-windows-x64/qsortt.exe" \
  "$PWD/tools/wine-run.sh" || status=1

if QSORTT_WINE=wine timeout 60 tools/wine-run.sh build-windows-x86/qsortt.exe +RTS --info -RTS \
  </dev/null 2>/dev/null | grep -q i386-unknown-mingw32; then
  tools/build.sh windows-x86 || exit 1
  ctest --preset windows-x86 || status=1
elif [ ! -x /usr/lib/wine/wine ]; then
  echo "windows-x86: tests skipped: no 32-bit Wine here (wine32 is a package of the i386" \
    "architecture, and machines of this kind cannot execute 32-bit x86 code);" \
    "build-windows-x86/qsortt.exe is built and linked"
else
  echo "windows-x86: tests skipped: wine could not run build-windows-x86/qsortt.exe on this" \
    "host; it is built and linked"
fi
exit $status
