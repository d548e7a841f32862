#!/usr/bin/env bash
# The program as a user installs it: `cmake --install` into a prefix, the manual page, and
# the Debian packages made by CPack: lintian finds nothing to say about them (no error, no
# warning, pedantic included), and, unpacked into a scratch root, the program runs and gdb's
# `info tasks` works on it with no step of the user's (symbols and command found as
# installed). Nothing is installed on the system: the scratch root is laid over /usr in a
# private mount namespace (unshare), or, where one cannot be made, named to gdb.
#
# Usage: PackageTest.sh BUILD_DIR CMAKE CPACK
set -euo pipefail
build=$1 cmake=$2 cpack=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
for tool in groff lintian gdb; do
  command -v $tool >/dev/null || { echo "$tool not found (tools/install-deps.sh test)" >&2; exit 1; }
done

# The dialogue with the budget 4, as the installed program must hold it.
check_runs() {
  local bin=$1 out status=0
  out=$(printf '4\n' | timeout 30 "$bin" 2>&1 | od -An -c | tr -s ' \n' ' ') || status=$?
  local want=$(printf 'Digite o numero de threads\r\n[1,2,3,4,5,6,7,8,9]\r\n' | od -An -c | tr -s ' \n' ' ')
  [ "$status" -eq 0 ] || fail "$bin exited with $status"
  [ "$out" = "$want" ] || fail "$bin wrote:$out"
}

# ---- cmake --install: the program and its manual page, nothing else -----------------------
"$cmake" --install "$build" --prefix "$tmp/prefix" >/dev/null
installed=$(cd "$tmp/prefix" && find . ! -type d | sort | tr '\n' ' ')
want="./bin/qsortt ./share/doc/qsortt/changelog.gz ./share/doc/qsortt/copyright"
want+=" ./share/gdb/auto-load/usr/bin/qsortt-gdb.py ./share/lintian/overrides/qsortt"
want+=" ./share/man/man1/qsortt.1.gz "
[ "$installed" = "$want" ] || fail "installed: $installed"
check_runs "$tmp/prefix/bin/qsortt"
# The page as Debian wants it: gzip -9n (no time in the header: bytes 4 to 7 zero; no name:
# flags byte 3 zero).
gzip -t "$tmp/prefix/share/man/man1/qsortt.1.gz" || fail "the manual page is not gzip"
[ "$(od -An -tx1 -j3 -N5 "$tmp/prefix/share/man/man1/qsortt.1.gz" | tr -d ' \n')" = 0000000000 ] ||
  fail "the manual page's gzip header keeps a name or a time (gzip -9n)"
page=$tmp/page.1
gzip -dc "$tmp/prefix/share/man/man1/qsortt.1.gz" >"$page"

# ---- the manual page renders without a warning ---------------------------------------------
warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
[ -z "$warnings" ] || fail "groff warns about the manual page: $warnings"
grep -q '@[A-Z_]*@' "$page" && fail "the manual page has an unfilled variable"

# ---- every option of the usage text is in the manual page, in the right section ------------
# The options a tag (.TP) of the page introduces, with "effect" or "none" after each: the
# tags under "Options accepted without effect" are "none".
page_options=$(awk '
  /^\.S[HS] / { none = ($0 ~ /without effect/) }
  tag { n = split($0, w, /[ "]+/); for (i = 1; i <= n; i++) if (w[i] ~ /^\\-/) {
          o = w[i]; gsub(/\\/, "", o); sub(/=$/, "", o); print o, (none ? "none" : "effect") }
        tag = 0 }
  /^\.TP/ { tag = 1 }' "$page")
status=0
usage=$("$tmp/prefix/bin/qsortt" +RTS -? 2>&1) || status=$?
[ "$status" -eq 1 ] || fail "+RTS -? exited with $status"
# The usage text's entries, one per option after the list's heading: an entry starts at a line
# "  -<option>" and runs on over the indented lines after it. "name none" for the options
# marked "accepted, no effect", "name effect" for the others.
usage_options=$(sed 's/^qsortt: //' <<<"$usage" | awk '
  /^The following run time system options are available:/ { list = 1; next }
  !list { next }
  /^$/ { if (name != "") print name, (text ~ /accepted, no effect/ ? "none" : "effect"); name = "" }
  /^  -/ { if (name != "") print name, (text ~ /accepted, no effect/ ? "none" : "effect")
          name = substr($0, 3); sub(/[ [<=].*/, "", name); text = $0; next }
  { t = $0; sub(/^ +/, "", t); text = text " " t }')
entries=0
while read -r name marked; do
  entries=$((entries + 1))
  grep -qx -- "$name $marked" <<<"$page_options" ||
    fail "usage option $name ($marked) is not in the manual page's list of that kind"
done <<<"$usage_options"
[ "$entries" -ge 29 ] || fail "only $entries options in the usage text"

# ---- the Debian packages -------------------------------------------------------------------
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/deb" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack -G DEB failed"; exit 1; }
deb=$(echo "$tmp"/deb/qsortt_*.deb)
ddeb=$(echo "$tmp"/deb/qsortt-dbgsym_*.ddeb)
[ -f "$deb" ] || { fail "cpack made no .deb"; exit 1; }
[ -f "$ddeb" ] || { fail "cpack made no package of debug symbols"; exit 1; }
[ "$(dpkg-deb -f "$deb" Package)" = qsortt ] || fail "package name: $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] ||
  fail "architecture: $(dpkg-deb -f "$deb" Architecture)"
version=$(dpkg-deb -f "$deb" Version)
[ "$(dpkg-deb -f "$ddeb" Depends)" = "qsortt (= $version)" ] ||
  fail "the debug symbols' package depends on: $(dpkg-deb -f "$ddeb" Depends)"
# Its files (directories aside), with their modes and owners.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort | tr '\n' ';')
want="-rw-r--r-- root/root ./usr/share/doc/qsortt/changelog.gz;"
want+="-rw-r--r-- root/root ./usr/share/doc/qsortt/copyright;"
want+="-rw-r--r-- root/root ./usr/share/gdb/auto-load/usr/bin/qsortt-gdb.py;"
want+="-rw-r--r-- root/root ./usr/share/lintian/overrides/qsortt;"
want+="-rw-r--r-- root/root ./usr/share/man/man1/qsortt.1.gz;-rwxr-xr-x root/root ./usr/bin/qsortt;"
[ "$files" = "$want" ] || fail "package files: $files"

# lintian, pedantic: nothing at the error, warning or pedantic levels. (Overridden findings
# are not shown: each override states its reason in packaging/lintian-overrides.) Its note
# that it runs as root is not a finding.
findings=$(lintian --pedantic "$deb" "$ddeb" 2>&1 | grep -E '^[EWP]: ' || true)
[ -z "$findings" ] || fail "lintian: $findings"

root=$tmp/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -x "$ddeb" "$root"
check_runs "$root/usr/bin/qsortt"
gzip -dc "$root/usr/share/man/man1/qsortt.1.gz" | cmp -s - "$page" ||
  fail "the package's manual page differs"
[ "$(gzip -dc "$root/usr/share/doc/qsortt/changelog.gz" | head -n1)" = \
  "qsortt ($version) unstable; urgency=medium" ] || fail "the changelog's latest entry"
# The program keeps no debug information: it is in the other package, found by build ID.
build_id=$(readelf -n "$root/usr/bin/qsortt" | awk '/Build ID:/ { print $3 }')
[ -n "$build_id" ] || fail "the program has no build ID"
[ -f "$root/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug" ] ||
  fail "no debug file for build ID $build_id"
readelf -S "$root/usr/bin/qsortt" | grep -qE ' \.(debug_info|comment) ' &&
  fail "the packaged program keeps .debug_info or .comment"

# ---- gdb's `info tasks` on the installed program, waiting at its prompt -------------------
# attach.sh PROGRAM GDB_ARGS...: starts PROGRAM on a pipe that stays silent, and after a
# second attaches gdb -nx -batch (no start-up file: only what gdb loads by itself) with
# `info tasks`.
cat >"$tmp/attach.sh" <<'ATTACH'
set -u
prog=$1
shift
fifo=$(mktemp -u)
mkfifo "$fifo"
sleep 300 >"$fifo" &
silent=$!
"$prog" <"$fifo" >/dev/null 2>&1 &
pid=$!
sleep 1
timeout 120 gdb -nx -batch -p "$pid" "$@" -ex 'info tasks' 2>&1
kill "$pid" "$silent" 2>/dev/null
wait 2>/dev/null
rm -f "$fifo"
ATTACH
listed=""
# As installed: the packages' /usr laid over the system's (overlayfs) in a mount namespace of
# this test's own, where /usr/bin/qsortt is the package's and gdb looks in its usual places.
if unshare -rm true 2>/dev/null; then
  listed=$(unshare -rm bash -c 'mount -t overlay overlay -o "lowerdir=$1/usr:/usr" /usr &&
    bash "$2" /usr/bin/qsortt' - "$root" "$tmp/attach.sh" 2>&1) || true
fi
if ! grep -q 'task dump:' <<<"$listed"; then
  # No mount namespace here (or no overlay in it): gdb is told where the scratch root's
  # symbols and commands are, by the rule it follows under /usr (the command of program P is
  # P-gdb.py under its scripts directory).
  echo "no private /usr here: gdb is given the scratch root's directories" >&2
  mkdir -p "$tmp/auto-load$root/usr/bin"
  ln -s "$root/usr/share/gdb/auto-load/usr/bin/qsortt-gdb.py" \
    "$tmp/auto-load$root/usr/bin/qsortt-gdb.py"
  listed=$(bash "$tmp/attach.sh" "$root/usr/bin/qsortt" \
    -iex "set debug-file-directory $root/usr/lib/debug" \
    -iex "set auto-load scripts-directory $tmp/auto-load" -iex "set auto-load safe-path $tmp")
fi
if grep -q 'ptrace: Operation not permitted' <<<"$listed"; then
  echo "gdb may not attach here (kernel.yama.ptrace_scope): info tasks not checked" >&2
else
  if ! grep -qE '^task dump: 1 workers, 1 tasks alive, 1 listed$' <<<"$listed" ||
     ! grep -qE '^  task 1 \(main\): in a blocking call \(from worker 0\) for [0-9]+\.[0-9]{3}s$' \
       <<<"$listed"; then
    fail "gdb's info tasks on the installed program: $listed"
  fi
  # Read when gdb reads it: the program has waited at its prompt for a second at least.
  waited=$(sed -nE 's/.*in a blocking call .* for ([0-9]+)\.([0-9]{3})s$/\1\2/p' <<<"$listed")
  [ "$((10#${waited:-0}))" -ge 900 ] || fail "info tasks: the wait at the prompt: $listed"
fi

[ "$failures" -eq 0 ] && echo "install, manual page, Debian packages, lintian and gdb: passed"
[ "$failures" -eq 0 ]
