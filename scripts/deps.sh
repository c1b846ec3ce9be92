#!/usr/bin/env bash
# Installs what the kit needs to build and test on Debian 12 (run as root, or
# with sudo available). While another apt-get or dpkg holds the package
# system's lock, it waits for it (up to APT_LOCK_WAIT seconds, default 600)
# instead of failing at once.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
PKGS="cmake ninja-build g++ g++-multilib lld qemu-user libgtest-dev libgmock-dev googletest libbenchmark-dev clang libclang-rt-14-dev"
wait_s="${APT_LOCK_WAIT:-600}"

# apt_get ARGS...: apt-get that waits for the lock. apt-get waits for dpkg's
# lock itself (DPkg::Lock::Timeout); the lock of the package lists (apt-get
# update) it does not wait for, so a refusal naming a lock is tried again.
apt_get() {
  local deadline=$((SECONDS + wait_s)) err said=""
  err="$(mktemp)"
  while true; do
    if $SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$wait_s" "$@" 2>"$err"; then
      rm -f "$err"
      return 0
    fi
    if grep -q "Could not get lock" "$err" && [ "$SECONDS" -lt "$deadline" ]; then
      [ -n "$said" ] || echo "deps.sh: another apt-get holds the lock; waiting up to ${wait_s}s" >&2
      said=1
      sleep 1
      continue
    fi
    cat "$err" >&2
    rm -f "$err"
    return 1
  done
}

missing=""
for p in $PKGS; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ]; then
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends $missing
fi
