#!/usr/bin/env bash
# fuzz.sh: builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build/fuzz and runs each for a bounded time:
# FUZZ_SECONDS per target (default 30). The targets run side by side, so the
# phase takes about FUZZ_SECONDS whatever their number.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
dir="$ROOT/build/fuzz"
secs="${FUZZ_SECONDS:-30}"
targets=(fuzz_svc_reply fuzz_svc_request fuzz_inifile)
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTKX_FUZZ=ON -DTKX_SANITIZE=ON \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$dir" --target "${targets[@]}"
echo "== fuzzing ${targets[*]} for ${secs}s each, side by side"
declare -A pids
# Interrupted, the script ends the fuzzers it started.
trap 'kill "${pids[@]}" 2>/dev/null; exit 130' INT TERM
for t in "${targets[@]}"; do
  corpus="$dir/corpus/$t"
  artifacts="$dir/artifacts/$t/"
  mkdir -p "$corpus" "$artifacts"
  "$dir/tests/fuzz/$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -artifact_prefix="$artifacts" "$corpus" >"$dir/$t.log" 2>&1 &
  pids[$t]=$!
done
status=0
for t in "${targets[@]}"; do
  if ! wait "${pids[$t]}"; then
    status=1
    echo "== $t failed:"
    tail -n 40 "$dir/$t.log"
  fi
  echo "$t: $(grep -E "^Done [0-9]+ runs" "$dir/$t.log" || echo "no summary")"
done
exit $status
