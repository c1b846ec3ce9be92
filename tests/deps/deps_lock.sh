#!/usr/bin/env bash
# deps_lock.sh DEPS_SH: see CMakeLists.txt beside this file.
set -uo pipefail
deps="$1"
work="$(mktemp -d /tmp/tkx-deps.XXXXXX)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

# Stand-ins: dpkg knows every package but qemu-user; apt-get refuses with
# apt's lock message while $work/locked counts down (forever at "hold"), or
# with another error at "broken"; sudo just runs the command.
mkdir "$work/bin"
cat >"$work/bin/dpkg" <<'STUB'
#!/usr/bin/env bash
[ "$1" = -s ] && [ "$2" != qemu-user ]
STUB
cat >"$work/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "$*" >>"$STUB_DIR/calls"
state="$(cat "$STUB_DIR/locked")"
if [ "$state" = broken ]; then echo "E: Unable to locate package qemu-user" >&2; exit 100; fi
if [ "$state" = hold ] || [ "$state" -gt 0 ]; then
  [ "$state" = hold ] || echo $((state - 1)) >"$STUB_DIR/locked"
  echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
  exit 100
fi
STUB
printf '#!/usr/bin/env bash\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin/"*
export STUB_DIR="$work" PATH="$work/bin:$PATH"

# run STATE WAIT: deps.sh with apt-get in STATE and a lock wait of WAIT seconds.
run() {
  echo "$1" >"$work/locked"
  rm -f "$work/calls"
  APT_LOCK_WAIT="$2" bash "$deps" >"$work/out" 2>&1
}
calls() { grep -c "$1" "$work/calls"; }

# 1. The lock is released after two refusals: update is tried again, install
#    runs with dpkg's own lock wait and the missing package.
run 2 600 || { cat "$work/out"; fail "deps.sh did not wait for the lock"; }
[ "$(calls '^-o DPkg::Lock::Timeout=600 update')" = 3 ] || { cat "$work/calls"; fail "update not tried three times"; }
grep -qx -- "-o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends qemu-user" "$work/calls" ||
  { cat "$work/calls"; fail "install not run as expected"; }
grep -q "another apt-get holds the lock; waiting up to 600s" "$work/out" || { cat "$work/out"; fail "no word of the wait"; }
echo "ok: waited while the lock was held"

# 2. A lock that stays held: deps.sh gives up after its bound with apt's message.
run hold 3 && fail "deps.sh succeeded while the lock stayed held"
grep -q "Could not get lock" "$work/out" || { cat "$work/out"; fail "apt's message not passed on"; }
[ "$(calls update)" -ge 2 ] || fail "the lock was not waited for"
[ "$(calls install)" = 0 ] || fail "install ran after update failed"
echo "ok: gave up after the bound"

# 3. Any other refusal fails at once.
run broken 600 && fail "deps.sh succeeded after apt-get failed"
[ "$(calls update)" = 1 ] || fail "a refusal other than the lock was tried again"
grep -q "Unable to locate package" "$work/out" || { cat "$work/out"; fail "apt's message not passed on"; }
echo "ok: other refusals fail at once"
