#!/usr/bin/env bash
# The Windows program end to end, under an emulator (tools/wine-run.sh) or natively: the
# dialogue with its CR LF line ends, the budget that does not parse, the end of input,
# the stack overflow of the main task (at a switch point, and in code with none), the code pages taken from the system (GetConsoleCP,
# GetACP) and from their variables, --info's platform, the task dump asked by the named
# event, and the console interrupt at the prompt (SIGINT to the Wine process reaches the
# console control handler). The tables the Linux build shares with this one are run by
# SharedEndToEnd.sh.
#
# Usage: WindowsEndToEnd.sh PROGRAM.exe [EMULATOR [DUMP_REQUEST.exe [MAIN_OVERFLOW.exe]]]
#   DUMP_REQUEST.exe   sets the dump event of every running qsortt.exe (DumpRequest.cpp)
#   MAIN_OVERFLOW.exe  a main task that overflows with no switch point (MainOverflow.cpp)
set -uo pipefail
exe=$1
emulator=${2:-}
dump_request=${3:-}
main_overflow=${4:-}
run=()
[ -n "$emulator" ] && run=("$emulator")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# Runs the program with standard input $1; its output, error output and status land in
# $work/out, $work/err and $status.
status=0
program() {
  local input=$1
  shift
  printf '%b' "$input" | timeout 120 "${run[@]}" "$exe" "$@" >"$work/out" 2>"$work/err"
  status=$?
}

expect() {  # what, expected bytes (printf %b), file
  local want
  want=$(printf '%b' "$2" | od -An -c)
  local got
  got=$(od -An -c <"$3")
  [ "$want" = "$got" ] || fail "$1: expected [$(printf '%b' "$2" | od -An -c | tr -s ' ')], got [$(tr -s ' ' <<<"$got")]"
}

prompt='Digite o numero de threads\r\n'
sorted='[1,2,3,4,5,6,7,8,9]\r\n'

# The dialogue: prompt and result, each ending with CR LF, for budgets and worker counts
# that fork nothing, some tasks and every task the program can.
for case in "3:-N1" "0:-N4" "1:-N2" "10:-N4" "1000:-N8" "5\r:-N2"; do
  budget=${case%%:*}
  workers=${case#*:}
  program "$budget\n" +RTS "$workers" -RTS
  [ $status -eq 0 ] || fail "budget $budget $workers: status $status ($(cat "$work/err"))"
  expect "budget $budget $workers: output" "$prompt$sorted" "$work/out"
  expect "budget $budget $workers: error output" "" "$work/err"
done

# A budget that does not parse, and no line at all: status 1 and the error line.
program 'abc\n'
[ $status -eq 1 ] || fail "unreadable budget: status $status"
expect "unreadable budget: output" "$prompt" "$work/out"
expect "unreadable budget: error line" "qsortt.exe: Prelude.read: no parse\r\n" "$work/err"

program ''
[ $status -eq 1 ] || fail "end of input: status $status"
expect "end of input: error line" "qsortt.exe: <stdin>: hGetLine: end of file\r\n" "$work/err"

# The main task's stack overflow: status 2 and the report with the configured maximum.
program '5\n' +RTS -K1k -RTS
[ $status -eq 2 ] || fail "stack overflow: status $status"
grep -q '^Stack space overflow: current size 1024 bytes\.' "$work/err" ||
  fail "stack overflow: report [$(cat "$work/err")]"

# The same in code with no switch point, which only the stack's guard page stops: the fault
# handler raises the overflow where it happened, for the smallest maximum, the default one
# (8 MB) and one on a runtime of four workers.
if [ -n "$main_overflow" ]; then
  for case in "-K64k:65536" "-N1:8388608" "-N4 -K1m:1048576"; do
    IFS=' ' read -r -a options <<<"${case%%:*}"
    what="bare overflow ${case%%:*}"
    timeout 120 "${run[@]}" "$main_overflow" +RTS "${options[@]}" -RTS </dev/null \
      >"$work/out" 2>"$work/err"
    status=$?
    [ $status -eq 2 ] || fail "$what: status $status ($(cat "$work/err"))"
    grep -q '^before' "$work/out" || fail "$what: the main task did not run"
    grep -q "^Stack space overflow: current size ${case#*:} bytes\." "$work/err" ||
      fail "$what: report [$(cat "$work/err")]"
  done
fi

# The platform, as the program says it.
program '' +RTS --info -RTS
[ $status -eq 0 ] || fail "--info: status $status"
case $(file -b "$exe" 2>/dev/null) in
  PE32+*) platform=x86_64-unknown-mingw32 word=64 ;;
  *) platform=i386-unknown-mingw32 word=32 ;;
esac
grep -q "(\"Host platform\", \"$platform\")" "$work/out" || fail "--info: no host platform $platform"
grep -q "(\"Word size\", \"$word\")" "$work/out" || fail "--info: no word size $word"

# The code page of the input: the console's (GetConsoleCP) when the process has one, else
# the ANSI page (GetACP), which Wine takes from LC_ALL (C: 1252, ru_RU: 1251); each
# variable, when set, wins over its call. Byte 0x81 tells them apart: 1252 leaves it
# undefined (an input error), 1251 reads it as a letter (a budget that does not parse).
undefined='qsortt.exe: <stdin>: hGetLine: invalid argument (invalid code page byte sequence)\r\n'
noparse='qsortt.exe: Prelude.read: no parse\r\n'
for case in "C|||$undefined" "ru_RU.UTF-8|||$noparse" "C||1251|$noparse" \
  "ru_RU.UTF-8||1252|$undefined" "ru_RU.UTF-8|1252||$undefined" "C|1251|1252|$noparse"; do
  IFS='|' read -r locale console ansi want <<<"$case"
  vars=(LC_ALL="$locale")
  [ -n "$console" ] && vars+=(QSORTT_CONSOLE_CP="$console")
  [ -n "$ansi" ] && vars+=(QSORTT_ANSI_CP="$ansi")
  printf '\x81\n' | timeout 120 env -u QSORTT_CONSOLE_CP -u QSORTT_ANSI_CP "${vars[@]}" \
    "${run[@]}" "$exe" >"$work/out" 2>"$work/err"
  status=$?
  [ $status -eq 1 ] || fail "code page ${vars[*]}: status $status"
  expect "code page ${vars[*]}: error line" "$want" "$work/err"
done

# Ctrl-C at the prompt: status 252, nothing on the error output. Standard input is a pipe
# that stays open (its writer sleeps), so the program waits in its read until the
# interrupt. (Under Wine a read of a named FIFO cannot be woken: there, only a second
# Ctrl-C ends the wait.)
{
  echo "$BASHPID" >"$work/writer"
  exec sleep 600
} | "${run[@]}" "$exe" >"$work/out" 2>"$work/err" &
runner=$!  # the program's own process (tools/wine-run.sh becomes the Wine loader)
# Redirected, the prompt stays in its buffer until the end: nothing shows the read has
# begun. The program is there within a second of its start (Wine's included, with the
# server running); five leave room for a loaded machine. (An interrupt that came during
# start-up would write "interrupted", which the check below tells apart.)
sleep 5
kill -INT "$runner"
for _ in $(seq 1 600); do
  kill -0 "$runner" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$runner" 2>/dev/null; then
  fail "Ctrl-C at the prompt: still running a minute later"
  kill -KILL "$runner"
fi
kill "$(cat "$work/writer")" 2>/dev/null  # (the job, which wait waits for, ends with it)
wait "$runner"
status=$?
[ $status -eq 252 ] || fail "Ctrl-C at the prompt: status $status"
expect "Ctrl-C at the prompt: error output" "" "$work/err"

# A task dump asked at the prompt by the named event "qsortt-dump-<process id>": the dump
# on the error output, and the run goes on when its line comes.
if [ -n "$dump_request" ]; then
  {
    sleep 5  # (as above: the program waits at its prompt by then)
    "${run[@]}" "$dump_request" >"$work/asked" 2>&1 </dev/null
    sleep 2
    echo 4
  } | timeout 120 "${run[@]}" "$exe" >"$work/out" 2>"$work/err"
  status=$?
  [ $status -eq 0 ] || fail "task dump: status $status ($(cat "$work/asked" "$work/err"))"
  expect "task dump: output" "$prompt$sorted" "$work/out"
  grep -q '^qsortt.exe: task dump: 1 workers, 1 tasks alive' "$work/err" ||
    fail "task dump: no dump [$(cat "$work/asked" "$work/err")]"
  grep -q 'task 1 (main): in a blocking call (from worker 0) for [0-9]*\.[0-9]\{3\}s' "$work/err" ||
    fail "task dump: the main task's wait is not listed [$(cat "$work/err")]"
fi

if [ $failures -gt 0 ]; then
  echo "$failures checks failed"
  exit 1
fi
echo "all checks passed"
