#!/usr/bin/env bash
# Builds the kit in every flavour (64-bit, 32-bit, sanitizers) and runs all
# tests; both widths are built before any test runs, since tests start helpers
# of the other width.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
JOBS="$(nproc)"
for f in x64 x86 asan tsan; do
  echo "== building $f"
  bash "$ROOT/scripts/build.sh" "$f"
done
status=0
summary=""
for f in x64 x86 asan tsan; do
  echo "== testing $f"
  log="$ROOT/build/$f/ctest-summary.txt"
  if (cd "$ROOT/build/$f" && ctest -j "$JOBS" --output-on-failure --timeout 300) >"$log" 2>&1; then
    :
  else
    status=1
  fi
  grep -E "tests passed|tests failed|Errors while|\*\*\*Failed|Timeout|Exception" "$log" || true
  summary="$summary\n$f: $(grep -E 'tests passed' "$log" | tail -1)"
  if [ $status -ne 0 ]; then sed -n '/The following tests FAILED/,$p' "$log"; fi
done
echo "== fuzzing"
if bash "$ROOT/scripts/fuzz.sh"; then fuzz="passed"; else fuzz="FAILED"; status=1; fi
summary="$summary\nfuzz: $fuzz"
echo -e "\n== summary$summary"
exit $status
