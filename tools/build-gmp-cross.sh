#!/usr/bin/env bash
# Cross-builds GMP (with its C++ interface, static only) for one mingw-w64 target from
# Debian's source package, and caches the result outside the clone so that later builds on
# the same machine reuse it. No mingw GMP package exists, so the Windows builds link this one.
#
# Usage: tools/build-gmp-cross.sh <triple>     (x86_64-w64-mingw32 or i686-w64-mingw32)
# Prints the install prefix (holding include/ and lib/) on its last line of standard output.
#
# The cache, ${QSORTT_GMP_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qsortt}:
#   gmp-<version>-<triple>/        the install prefix, complete once it holds .done
#   gmp-<version>-source/          Debian's sources, unpacked and patched once for both
#                                  targets (complete once it holds .done)
#   gmp-<version>-<triple>.lock    held while the prefix is looked at or built
#   gmp-<version>-source.lock      held while the sources are fetched
# A build that stops half-way leaves no .done and is started again from the beginning; .done
# is written only after `make install` has finished. The locks make a second clone (or the
# other target's build, which windows.sh runs at the same time) wait instead of building
# over the first one's files; a lock is released when its holder ends, however it ends.
#
# Needs: the mingw-w64 -posix compilers and m4 (tools/install-deps.sh windows), and a deb-src
# entry for Debian's suite, which this script adds as root when apt-get source finds none.
# Runs unattended: no standard input is needed.
set -euo pipefail

prog=build-gmp-cross
die() {
  echo "$prog: $*" >&2
  exit 1
}

triple=${1:-}
case $triple in
  x86_64-w64-mingw32 | i686-w64-mingw32) ;;
  *) die "usage: $0 x86_64-w64-mingw32|i686-w64-mingw32" ;;
esac
cc=$triple-gcc-posix
cxx=$triple-g++-posix
command -v "$cxx" >/dev/null || die "$cxx not found (tools/install-deps.sh windows installs it)"
command -v m4 >/dev/null || die "m4 not found (tools/install-deps.sh windows installs it)"

cache_root=${QSORTT_GMP_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qsortt}
# The version is the one of the host's libgmp-dev, so that both builds use the same GMP.
version=$(dpkg-query -W -f='${Version}' libgmp-dev 2>/dev/null || true)
version=${version#*:}
version=${version%%-*}
version=${version%%+*}
[ -n "$version" ] || die "libgmp-dev is not installed (tools/install-deps.sh run installs it)"
prefix=$cache_root/gmp-$version-$triple
source=$cache_root/gmp-$version-source
mkdir -p "$cache_root"

# The prefix's lock, on descriptor 8 (the sources' is on 9); a holder that is waited for is
# named, so that a wait is not mistaken for a hang.
exec 8>"$prefix.lock"
if ! flock -n 8; then
  echo "$prog: waiting for another build of $prefix" >&2
  flock 8
fi
if [ -f "$prefix/.done" ]; then
  echo "$prefix"
  exit 0
fi

# Every processor this process may use (nproc follows taskset): GMP is most of a cold phase.
jobs=${QSORTT_GMP_JOBS:-$(nproc)}
work=$cache_root/build-gmp-$version-$triple
rm -rf "$work" "$prefix"
mkdir -p "$work"

# A deb-src entry for the suite the system's own sources name, added once (as root).
have_deb_src() {
  grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/
}

# Debian's sources, fetched, unpacked and patched by the first of the targets' builds.
exec 9>"$source.lock"
if ! flock -n 9; then
  echo "$prog: waiting for another fetch of $source" >&2
  flock 9
fi
if [ ! -f "$source/.done" ]; then
  if ! have_deb_src; then
    [ "$(id -u)" -eq 0 ] || die "no deb-src entry in /etc/apt; as root, add one for $(. /etc/os-release; echo "$VERSION_CODENAME") and run apt-get update"
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    cat >/etc/apt/sources.list.d/qsortt-deb-src.sources <<SRC
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    echo "$prog: added a deb-src entry for $codename; updating apt's lists" >&2
    DEBIAN_FRONTEND=noninteractive apt-get -qq update </dev/null
  fi
  rm -rf "$source" "$source.fetch"
  mkdir -p "$source.fetch"
  (
    cd "$source.fetch"
    # --download-only then dpkg-source: apt-get source unpacks only with dpkg-dev present.
    apt-get -qq source --download-only gmp </dev/null >&2 ||
      die "apt-get source gmp failed (is the deb-src entry's list fetched? apt-get update)"
    dsc=$(ls gmp_*.dsc | head -n1)
    command -v dpkg-source >/dev/null || die "dpkg-source not found (package dpkg-dev)"
    dpkg-source --no-check -x "$dsc" src >&2
    cd src
    # Debian's tarball has no doc/: configure would stop at doc/Makefile.in.
    sed -i -e 's| doc/Makefile||' configure
    sed -i -e 's/^\(SUBDIRS = .*\) doc\b/\1/' Makefile.in
  ) || exit 1
  mv "$source.fetch/src" "$source"
  rm -rf "$source.fetch"
  touch "$source/.done"
fi
flock -u 9

(
  mkdir -p "$work/build"
  cd "$work/build"
  echo "$prog: configuring GMP $version for $triple" >&2
  "$source/configure" --host="$triple" --prefix="$prefix" --enable-cxx --disable-shared \
    --enable-static CC="$cc" CXX="$cxx" >../configure.log 2>&1 ||
    die "configure failed: see $work/configure.log"
  echo "$prog: building GMP $version for $triple ($jobs jobs)" >&2
  nice make -j"$jobs" >../make.log 2>&1 || die "make failed: see $work/make.log"
  make install >>../make.log 2>&1 || die "make install failed: see $work/make.log"
) || exit 1
touch "$prefix/.done"
rm -rf "$work"
echo "$prog: GMP $version for $triple is in $prefix" >&2
echo "$prefix"
