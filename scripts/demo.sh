#!/usr/bin/env bash
# Builds the kit (64-bit), starts the virtual card host with the example card
# set in a kit folder of its own, runs the demo against it (the driver-package
# client, the stand-in card service, and the motion library started with
# AXC_Init and ended with AXC_Exit), and stops the host.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
dir="$ROOT/build/x64"
# The same configuration as scripts/build.sh x64; only what the demo needs is built.
cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTKX_OTHER_WIDTH_DIR="$ROOT/build/x86" -DTKX_BENCH=ON >/dev/null
cmake --build "$dir" --target tkx_demo tkxsim >/dev/null

export TKX_HOME="${TKX_HOME:-$ROOT/build/demo-kit}"
mkdir -p "$TKX_HOME" && chmod 700 "$TKX_HOME"
tkxsim="$dir/sim/tkxsim"

# A host left over from an interrupted run is stopped first.
if "$tkxsim" status >/dev/null 2>&1; then
  "$tkxsim" stop >/dev/null || true
  for _ in $(seq 100); do "$tkxsim" status >/dev/null 2>&1 || break; sleep 0.1; done
fi

"$tkxsim" serve --cards "$ROOT/sim/cards/example.cards" >"$TKX_HOME/tkxsim.log" 2>&1 &
host=$!
stop_host() {
  "$tkxsim" stop >/dev/null 2>&1 || true
  for _ in $(seq 50); do kill -0 "$host" 2>/dev/null || break; sleep 0.1; done
  kill "$host" 2>/dev/null || true
  wait "$host" 2>/dev/null || true
}
# Ctrl-C (or a termination) ends the demo and, through the exit trap, the
# card host, which stops the card service of the kit folder as it ends.
trap stop_host EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The host writes the card service's port, then serves; `tkxsim wait`
# returns once it does (looked at each second, so that a host that failed at
# once is noticed at once).
ready=0
for _ in $(seq 60); do
  if "$tkxsim" wait 1 >/dev/null 2>&1; then ready=1; break; fi
  kill -0 "$host" 2>/dev/null || break
done
if [ "$ready" -ne 1 ]; then
  echo "the virtual card host did not start:" >&2
  cat "$TKX_HOME/tkxsim.log" >&2
  exit 1
fi
"$dir/examples/tkx_demo" "$@"
