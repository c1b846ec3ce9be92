#!/usr/bin/env bash
# Installs what the kit needs to build and test on Debian 12 (run as root, or
# with sudo available).
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
PKGS="cmake ninja-build g++ g++-multilib qemu-user libgtest-dev libgmock-dev googletest libbenchmark-dev clang libclang-rt-14-dev"
missing=""
for p in $PKGS; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
