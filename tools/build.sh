#!/usr/bin/env bash
# Builds a preset quietly: configures its build directory when it has none, then builds the
# given targets (every target when none is given). CMake's and Ninja's output goes to
# <dir>/last-build.log; it is shown only when the build fails, or when the compiler warned.
# A build that runs longer than a moment says so in one line, so a first build is not
# mistaken for a hang.
#
# Usage: tools/build.sh [--configure] PRESET [TARGET...]
#   --configure  configure even when the directory is configured already: packages
#                installed since then (GoogleTest, Google Benchmark) are looked for again.
set -uo pipefail
cd "$(dirname "$0")/.."

configure=false
if [ "${1:-}" = --configure ]; then
  configure=true
  shift
fi
preset=${1:?usage: tools/build.sh [--configure] PRESET [TARGET...]}
shift
# The presets' binary directories (CMakePresets.json): build/ for default, build-<preset>/.
if [ "$preset" = default ]; then dir=build; else dir=build-$preset; fi
log=$dir/last-build.log
# A clone the user cannot write: said plainly, before anything names a log never written.
if ! mkdir -p "$dir" 2>/dev/null || ! { : >>"$log"; } 2>/dev/null; then
  where=$PWD
  [ -d "$dir" ] && where=$PWD/$dir
  echo "build.sh: cannot build in $PWD/$dir/: $where is not writable by $(id -un)." >&2
  echo "build.sh: clone the repository into a folder you can write (or make this one yours)." >&2
  exit 1
fi

# Ninja's progress lines and CMake's status lines: what a successful build is made of.
chatter='^(\[[0-9]+/[0-9]+\] |ninja: (Entering directory|no work to do)|-- |Preset CMake variables:|  [A-Z_]+=|$)'
show() { grep -Ev "$chatter" "$log" >&2; }

steps() {
  if $configure || [ ! -f "$dir/build.ninja" ]; then
    cmake --preset "$preset" || return
  fi
  ninja -C "$dir" "$@"
}

# The build runs in the foreground (so Ctrl-C stops it); a timer beside it announces a
# build that takes more than two seconds.
(
  sleep 2 </dev/null >/dev/null 2>&1
  echo "building ${*:-everything} in $dir/ ..." >&2
) &
timer=$!
trap 'kill $timer 2>/dev/null' EXIT
steps "$@" >"$log" 2>&1
status=$?
kill $timer 2>/dev/null
if [ $status -ne 0 ]; then
  show
  echo "the build in $dir/ failed (status $status); its whole output is in $log" >&2
  exit $status
fi
if grep -q 'warning:' "$log"; then show; fi
exit 0
