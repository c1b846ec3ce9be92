#!/usr/bin/env bash
# Builds what the demo needs of the kit (64-bit, in a build folder of its own,
# build/demo, so that no other build's options carry over either way),
# starts the virtual card host with the example card set in a kit folder of
# its own, runs the demo against it (the driver-package client, the stand-in
# card service, and the motion library started with AXC_Init and ended with
# AXC_Exit), and stops the host.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
dir="$ROOT/build/demo"
log="$dir/demo-build.log"
mkdir -p "$dir"

# The build's steps ([n/N] lines of ninja) as progress: one line redrawn on a
# terminal, a line per tenth otherwise; the whole output goes to the log.
progress() {
  local line n total tenth=-1 shown=0
  : >"$log"
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    [[ "$line" =~ ^\[([0-9]+)/([0-9]+)\] ]] || continue
    n=${BASH_REMATCH[1]}; total=${BASH_REMATCH[2]}
    if [ -t 1 ]; then
      printf '\r  %d of %d steps (%d %%)' "$n" "$total" $((n * 100 / total))
      shown=1
    elif [ $((n * 10 / total)) -ne "$tenth" ]; then
      tenth=$((n * 10 / total))
      printf '  %d of %d steps (%d %%)\n' "$n" "$total" $((n * 100 / total))
    fi
  done
  if [ "$shown" -eq 1 ]; then printf '\n'; fi
}

echo "Building the demo and the virtual card host in $dir (the first run takes some minutes) ..."
if ! { cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF 2>&1 &&
       cmake --build "$dir" --target tkx_demo tkxsim 2>&1; } | progress; then
  echo "the build failed; the end of its output ($log):" >&2
  tail -n 30 "$log" >&2
  exit 1
fi
echo "Built."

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
