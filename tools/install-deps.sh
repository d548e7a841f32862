#!/usr/bin/env bash
# Installs the Debian packages the build needs, and nothing when all are present.
# Non-interactive; safe to run on every `make` invocation.
set -euo pipefail

packages=(
  g++ clang cmake ninja-build make python3
  libgmp-dev libboost-context-dev libboost-fiber-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libclang-rt-14-dev  # tests: libFuzzer and the sanitizers' runtime for the fuzz targets
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
