#!/usr/bin/env bash
# Runs every fuzz target of build-fuzz/ for SECONDS each (first argument, default 60), from
# its checked-in seeds (fuzz/corpus/<target>/) and the corpus it grew before
# (build-fuzz/corpus/<target>/, where new inputs go). Prints one line per target:
# executions, coverage (libFuzzer's cov and ft) and findings. A finding (a crash, a failed
# property, a leak, a time-out) is kept as build-fuzz/findings/<target>-*, and the script
# exits with 1: add the input to fuzz/corpus/<target>/ with the fix.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
targets=(BudgetLineFuzz ResultFormatFuzz RuntimeOptionsFuzz CodecFuzz LineReaderFuzz)
status=0
mkdir -p build-fuzz/findings build-fuzz/logs
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t"
  dict=()
  [ -f "fuzz/dict/$t.dict" ] && dict=("-dict=fuzz/dict/$t.dict")
  log="build-fuzz/logs/$t.log"
  "build-fuzz/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="build-fuzz/findings/$t-" "${dict[@]}" \
    "build-fuzz/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)
  if [ $rc -eq 0 ]; then
    echo "fuzz $t: ${seconds}s, ${runs:-?} executions, ${cov:-no coverage line}, no findings"
  else
    status=1
    echo "fuzz $t: FINDING (exit $rc) after ${runs:-?} executions; see $log and build-fuzz/findings/"
    grep -m1 -E 'ERROR|Assert|deadly signal|timeout|runtime error' "$log"
  fi
done
exit $status
