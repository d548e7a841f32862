#!/usr/bin/env bash
# Installs the Debian packages one purpose needs, and checks the tool versions the build
# relies on. Prints nothing when everything is present, so `make` can call it every time.
#
# Usage: tools/install-deps.sh [run|test|bench|windows]...   (default: run)
#   run      build and run the program (make run)
#   test     run, plus what the tests need (make check, make test), the Windows
#            programs' included (make test-windows is a phase of make test)
#   bench    run, plus what the benchmarks need (make bench)
#   windows  run, plus what the Windows programs need (make windows, make test-windows)
#
# As root it installs with apt-get; otherwise through sudo -n, keeping the non-interactive
# setting. Without either (or when sudo would ask for a password, or refuses) it prints the
# apt-get line to run as root and exits with 1. It never asks a question: no standard input
# is needed. When another apt or dpkg holds the lock, apt-get waits for it (at most
# QSORTT_APT_LOCK_WAIT seconds, 600 by default) instead of failing at once.
#
# QSORTT_DEPS_EXTRA: more package names to require, blank-separated (for trying this
# script against a package that is not installed).
set -euo pipefail

prog=install-deps

# What each purpose needs beyond `run`. A purpose's packages are checked by name with
# dpkg-query; a new dependency goes in one of these lists.
# binutils: the gold linker (ld.gold) links every program with segmented task stacks, and
# objdump and nm list the functions of the program that call code without the stack check
# (tools/check-split-stack.py, after each link). From Debian 13 on, gold is a package of its
# own, binutils-gold, added below when ld.gold is missing.
run_packages=(g++ cmake ninja-build make libgmp-dev libboost-context-dev binutils)
# The sanitizer runtimes (libasan, libubsan, libtsan) come with g++'s own dependencies.
# groff-base renders the manual page in its test; python3 runs the code-page table
# generator in its test; libclang-rt-14-dev is libFuzzer and the sanitizers' runtime for the
# fuzz targets; gdb runs the gdb extension's `info tasks` on a core file and on the
# packaged program in their tests; lintian checks the Debian packages in the package test;
# chromium loads tools/trace-view's page in the trace phase's test.
test_packages=(clang libgtest-dev libgmock-dev groff-base python3 libclang-rt-14-dev gdb lintian
  chromium)
# The Windows programs (make windows): the mingw-w64 -posix cross compilers (std::thread
# needs their threading model), m4 and dpkg-dev for GMP's cross-build from Debian's source
# package (tools/build-gmp-cross.sh), the GoogleTest sources (googletest) for their tests,
# wine64 to run the x86-64 one, and file to name what was built. Never the i386
# architecture: wine32 cannot run on this kind of machine, and adding it upgrades much of
# the system.
windows_packages=(g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix m4 dpkg-dev googletest wine64
  file)
# golang-go builds the Go peers of the skynet and blocked benchmarks (bench/go/).
bench_packages=(libboost-fiber-dev libbenchmark-dev python3 golang-go)

# Minimum versions of the tools: CMake for the build presets (version 6 of the presets
# file), g++ for C++20 as the code uses it, clang for the thread-safety analysis build.
min_cmake=3.25
min_gxx=12
min_clang=14

die() {
  echo "$prog: $*" >&2
  exit 1
}

purposes=("$@")
[ ${#purposes[@]} -eq 0 ] && purposes=(run)
packages=("${run_packages[@]}")
need_clang=false
for purpose in "${purposes[@]}"; do
  case $purpose in
    run) ;;
    test)
      packages+=("${test_packages[@]}" "${windows_packages[@]}")
      need_clang=true
      ;;
    windows) packages+=("${windows_packages[@]}") ;;
    bench) packages+=("${bench_packages[@]}") ;;
    *) die "unknown purpose '$purpose' (run, test, bench or windows)" ;;
  esac
done
if [ -n "${QSORTT_DEPS_EXTRA:-}" ]; then
  read -r -a extra <<<"$QSORTT_DEPS_EXTRA"
  for p in "${extra[@]}"; do
    # Only package names reach apt-get: nothing here can become one of its options.
    [[ $p =~ ^[a-z0-9][a-z0-9+.-]+(:[a-z0-9-]+)?$ ]] || die "not a package name: '$p'"
  done
  packages+=("${extra[@]}")
fi

# Installed packages, by one dpkg-query for the whole list.
installed=$(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${packages[@]}" 2>/dev/null || true)
declare -A status=()
while read -r name abbrev; do
  [ -n "$name" ] && status[$name]=$abbrev
done <<<"$installed"
missing=()
declare -A listed=()
for p in "${packages[@]}"; do
  [ -n "${listed[$p]:-}" ] && continue  # named by two purposes
  listed[$p]=1
  [ "${status[${p%%:*}]:-}" = ii ] || missing+=("$p")
done

lock_wait=${QSORTT_APT_LOCK_WAIT:-600}
[[ $lock_wait =~ ^[0-9]+$ ]] || die "QSORTT_APT_LOCK_WAIT is not a number of seconds: '$lock_wait'"

install() {
  local -a apt=(apt-get -qq -o Dpkg::Use-Pty=0 -o "DPkg::Lock::Timeout=$lock_wait")
  local -a as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    # -n: never a password prompt (a run without a terminal would stop at it). sudo resets
    # the environment: the setting is passed through env, not exported.
    as_root=(sudo -n env DEBIAN_FRONTEND=noninteractive)
  fi
  echo "$prog: installing ${missing[*]}${as_root:+ (through sudo)} (waiting at most ${lock_wait} s for another apt or dpkg to finish)" >&2
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" "${apt[@]}" update </dev/null &&
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" "${apt[@]}" install -y \
      --no-install-recommends "${missing[@]}" </dev/null
}

advise() {
  echo "$prog: missing Debian packages for '${purposes[*]}': ${missing[*]}" >&2
  echo "$prog: $1; as root, run:" >&2
  echo "  apt-get install ${missing[*]}" >&2
  exit 1
}

install_missing() {
  [ ${#missing[@]} -gt 0 ] || return 0
  if [ "$(id -u)" -eq 0 ]; then
    install || die "apt-get failed to install ${missing[*]}"
  elif ! command -v sudo >/dev/null 2>&1; then
    advise "not root, and sudo is not installed"
  elif ! sudo -n true 2>/dev/null; then
    advise "not root, and sudo would ask for a password (or refuses)"
  else
    install || advise "sudo apt-get failed (see above)"
  fi
}
install_missing
# Gold comes with binutils up to Debian 12 and is binutils-gold from Debian 13 on (where
# the name is only a virtual package before): asked for once binutils is in.
if ! command -v ld.gold >/dev/null 2>&1; then
  missing=(binutils-gold)
  install_missing
  command -v ld.gold >/dev/null 2>&1 ||
    die "the gold linker (ld.gold) is still missing after installing binutils-gold"
fi

# Versions: the first number in what the tool prints (e.g. 3.25.1), compared as versions.
at_least() {
  [ "$(printf '%s\n%s\n' "$2" "$1" | sort -V | head -n1)" = "$2" ]
}
check_version() {
  local name=$1 have=$2 want=$3 why=$4
  [ -n "$have" ] || die "$name not found (it should have come with its package)"
  at_least "$have" "$want" ||
    die "$name $have is too old: $name $want or newer is needed for $why"
}
first_version() { grep -oE '[0-9]+(\.[0-9]+)*' | head -n1; }

check_version CMake "$(cmake --version 2>/dev/null | first_version)" "$min_cmake" \
  "the build presets (CMakePresets.json)"
check_version g++ "$(g++ -dumpfullversion 2>/dev/null | first_version)" "$min_gxx" \
  "the C++20 build"
if $need_clang; then
  check_version clang "$(clang -dumpversion 2>/dev/null | first_version)" "$min_clang" \
    "the thread-safety analysis build (clang preset)"
fi
exit 0
