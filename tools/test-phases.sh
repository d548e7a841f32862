#!/usr/bin/env bash
# Runs test phases, each a make target, one after another: a heading before each, its time
# after it, and at the end one summary line per phase (passed or failed, the tests CTest
# counted, the time). Every phase runs even when one before it failed; the status is 1 when
# any failed. Each phase's output is also kept in build/test-logs/<phase>.log.
#
# Usage: tools/test-phases.sh PHASE...   (the list is TEST_PHASES in the Makefile)
set -uo pipefail
cd "$(dirname "$0")/.."

make=${MAKE:-make}
logs=build/test-logs
mkdir -p "$logs"

duration() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

# CTest's closing lines, added up: "100% tests passed, 0 tests failed out of 200".
tests_run() {
  grep -hoE 'tests failed out of [0-9]+' "$1" | awk '{n += $NF} END {if (n) print n " tests"}'
}

summary=()
failed=0
count=$#
k=0
start_all=$SECONDS
for phase in "$@"; do
  k=$((k + 1))
  echo
  echo "==== phase $k/$count: $phase"
  start=$SECONDS
  "$make" --no-print-directory "$phase" 2>&1 </dev/null | tee "$logs/$phase.log"
  status=${PIPESTATUS[0]}
  took=$(duration $((SECONDS - start)))
  if [ "$status" -eq 0 ]; then result=passed; else result=FAILED failed=$((failed + 1)); fi
  echo "==== phase $k/$count: $phase $result in $took"
  summary+=("$(printf '%-22s %-7s %10s %8s' "$phase" "$result" "$(tests_run "$logs/$phase.log")" "$took")")
done

echo
echo "==== make test: $((count - failed)) of $count phases passed in $(duration $((SECONDS - start_all)))"
printf '%s\n' "${summary[@]}"
[ $failed -eq 0 ]
