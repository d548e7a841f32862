#!/usr/bin/env bash
# The program as a user installs it: `cmake --install` into a prefix, the manual page, and
# the Debian package made by CPack, unpacked into a temporary root and run from there.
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
command -v groff >/dev/null || { echo "groff not found (tools/install-deps.sh test)" >&2; exit 1; }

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
[ "$installed" = "./bin/qsortt ./share/man/man1/qsortt.1 " ] || fail "installed: $installed"
check_runs "$tmp/prefix/bin/qsortt"
page=$tmp/prefix/share/man/man1/qsortt.1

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

# ---- the Debian package --------------------------------------------------------------------
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/deb" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack -G DEB failed"; exit 1; }
deb=$(echo "$tmp"/deb/*.deb)
[ -f "$deb" ] || { fail "cpack made no .deb"; exit 1; }
[ "$(dpkg-deb -f "$deb" Package)" = qsortt ] || fail "package name: $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] ||
  fail "architecture: $(dpkg-deb -f "$deb" Architecture)"
# Its files (directories aside), with their modes and owners.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $NF }' | sort | tr '\n' ';')
want="-rw-r--r-- root/root ./usr/share/man/man1/qsortt.1;-rwxr-xr-x root/root ./usr/bin/qsortt;"
[ "$files" = "$want" ] || fail "package files: $files"
dpkg-deb -x "$deb" "$tmp/root"
check_runs "$tmp/root/usr/bin/qsortt"
cmp -s "$tmp/root/usr/share/man/man1/qsortt.1" "$page" || fail "the package's manual page differs"

[ "$failures" -eq 0 ] && echo "install, manual page and Debian package: passed"
[ "$failures" -eq 0 ]
