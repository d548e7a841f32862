#!/usr/bin/env bash
# The end-to-end tests of the Linux build (tests/e2e, built in build/) run again with the
# Windows program in place of build/qsortt: QSORTT_TEST_PROGRAM names the .exe and
# QSORTT_TEST_EMULATOR the loader (tests/support/Subprocess.h), so their tables of budgets,
# input lines, code pages, options and failure reports check the Windows program too. The
# Windows program's own bytes (CR LF error lines, "qsortt.exe:", --info, Ctrl-C at the
# prompt, the dump event) are WindowsEndToEnd.sh's.
#
# Usage: SharedEndToEnd.sh TEST_DIR PROGRAM.exe EMULATOR
#   TEST_DIR  the Linux build's test programs (build/tests)
set -uo pipefail
tests=${1:?usage: SharedEndToEnd.sh TEST_DIR PROGRAM.exe EMULATOR}
export QSORTT_TEST_PROGRAM=${2:?usage: SharedEndToEnd.sh TEST_DIR PROGRAM.exe EMULATOR}
export QSORTT_TEST_EMULATOR=${3:?usage: SharedEndToEnd.sh TEST_DIR PROGRAM.exe EMULATOR}

# The tests that cannot run against a Windows program under Wine, each with its reason.
# (EndToEndInterruptTest is not run at all: every test in it sends POSIX signals at system
# calls it watches in /proc/<pid>/syscall, or fills pipes around them.)
skipped=(
  "EndToEndStreams.InterruptWhileWaitingForTheLine|sends SIGINT 0.1 s after the start, before Wine has started the program (WindowsEndToEnd.sh sends Ctrl-C at the prompt)"
  "EndToEndStartup.InterruptWhileWaitingForTheLineEndsTheRunAtOnce|waits for read(0) in /proc/<pid>/syscall, which a Wine program's read does not show, and sends SIGQUIT, which Windows lacks"
  "EndToEndStartup.ProgramNameIsArgv0AfterItsLastSeparator|sets argv[0], which Wine does not pass on (the program sees its Windows path)"
  "EndToEndOptions.EchoNamesProgramAndRuntimeArguments|sets argv[0], which Wine does not pass on"
  "EndToEndOptions.StatisticsFileHoldsEchoAndReport|expects the echo of argv[0] as set, which Wine does not pass on"
  "EndToEndOptions.InfoDescribesTheRuntimeAndExits|compares with the Linux build's own platform (WindowsEndToEnd.sh checks the Windows one)"
  "EndToEndTaskDump.*|SIGUSR2 asks for the dump; Windows has a named event instead (WindowsEndToEnd.sh sets it)"
)
programs=(ProgramEndToEndTest EndToEndStreamsTest EndToEndOptionsTest EndToEndStartupTest
  EndToEndLookingInsideTest)

# Every test's full name, to find a skipped name that no longer names one.
all=$(for test in "${programs[@]}"; do
  "$tests/$test" --gtest_list_tests | awk '/^[^ ]/ {suite = $1} /^  / {print suite $1}'
done)
status=0
filter=
for entry in "${skipped[@]}"; do
  name=${entry%%|*}
  echo "skipped under Wine: $name: ${entry#*|}"
  filter+=${filter:+:}$name
  found=false
  while read -r test; do
    # shellcheck disable=SC2053 # the name is a pattern (Suite.*)
    [[ $test == $name ]] && found=true
  done <<<"$all"
  $found || { echo "FAILED: the skipped name $name names no test"; status=1; }
done

for test in "${programs[@]}"; do
  # Each run of the program has its own timeout (RunOptions::timeoutSeconds); this one only
  # guards against a harness that stops.
  if ! timeout 900 "$tests/$test" --gtest_filter="-$filter" --gtest_brief=1; then
    echo "FAILED: $test against $QSORTT_TEST_PROGRAM"
    status=1
  fi
done
exit $status
