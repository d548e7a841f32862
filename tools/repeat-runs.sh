#!/usr/bin/env bash
# Runs build/qsortt many times with the budget 10 (1000 by default) and checks that every run
# writes the same output, exits with 0, and neither crashes nor hangs. Cycles through the
# worker counts in WORKERS (default "1 4").
# Usage: [WORKERS="8"] tools/repeat-runs.sh [runs] [binary]
set -uo pipefail

runs=${1:-1000}
binary=${2:-build/qsortt}
expected=$(printf 'Digite o numero de threads\r\n[1,2,3,4,5,6,7,8,9]\r\n')
read -r -a counts <<< "${WORKERS:-1 4}"
err=$(mktemp)
failures=0
start=$(date +%s.%N)
for ((i = 0; i < runs; i++)); do
  workers=${counts[i % ${#counts[@]}]}
  out=$(printf '10\n' | timeout 20 "$binary" +RTS -N$workers -RTS 2>"$err")
  status=$?
  if [[ $status -ne 0 || "$out" != "$expected" || -s "$err" ]]; then
    failures=$((failures + 1))
    echo "run $i (-N$workers): status $status, stderr: $(head -c 200 "$err")" >&2
  fi
done
end=$(date +%s.%N)
rm -f "$err"
printf '%d runs, %d failures, %.1f s\n' "$runs" "$failures" "$(echo "$end - $start" | bc)"
[[ $failures -eq 0 ]]
