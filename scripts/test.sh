#!/usr/bin/env bash
# Builds the kit in every flavour (64-bit, 32-bit, sanitizers) and runs all
# tests; both widths are built before any test runs, since tests start helpers
# of the other width.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
JOBS="$(nproc)"
# Most test cases wait (on a card's motion, a helper process, a bound) far
# more than they compute, so ctest runs more cases than processors: on two
# processors, one case each left them a third to two thirds busy. Every test
# is to hold with four at a time on two busy processors; the script runs
# three per two processors, which keeps the cores busy and leaves a margin
# (TEST_JOBS overrides the count).
TEST_JOBS="${TEST_JOBS:-$((JOBS + (JOBS + 1) / 2))}"
# Each phase's wall time and the processor time (user + system) of what it
# ran, for the summary.
# (times runs in this shell, not in a subshell, which would count none of
# them; it writes to a file.)
mkdir -p "$ROOT/build"
times_file="$ROOT/build/times.txt"
cpu_s() {
  times >"$times_file"
  cpu=$(awk 'NR == 2 { for (i = 1; i <= 2; i++) { split($i, a, /[ms]/); t += a[1] * 60 + a[2] } printf "%d", t }' "$times_file")
}
phase_wall=0 phase_cpu=0 cpu=0
phase_begin() { phase_wall=$SECONDS; cpu_s; phase_cpu=$cpu; }
phase_end() { cpu_s; timing="$timing\n  $1: $((SECONDS - phase_wall)) s, $((cpu - phase_cpu)) CPU-s"; }
timing=""
for f in x64 x86 asan tsan; do
  echo "== building $f"
  phase_begin
  bash "$ROOT/scripts/build.sh" "$f"
  phase_end "build $f"
done
status=0
summary=""
# An unchanged tree builds nothing the second time (no compile step).
echo "== rebuilding x64 unchanged"
rebuild="$(bash "$ROOT/scripts/build.sh" x64 2>&1)" || true
if [ "$rebuild" = "ninja: no work to do." ]; then
  rebuild="nothing rebuilt"
else
  echo "$rebuild"
  rebuild="FAILED (an unchanged tree was built again)"
  status=1
fi
summary="$summary\nrebuild: $rebuild"
for f in x64 x86 asan tsan; do
  echo "== testing $f"
  log="$ROOT/build/$f/ctest-summary.txt"
  # Emulated 32-bit programs run every request several times slower: widen
  # the register mutex's 2 ms wait in proportion.
  wait_ms=2
  if grep -q '^TKX_QEMU_I386:FILEPATH=/' "$ROOT/build/$f/CMakeCache.txt" 2>/dev/null; then wait_ms=20; fi
  phase_begin
  if (cd "$ROOT/build/$f" && TKX_MUTEX_WAIT_MS=$wait_ms ctest -j "$TEST_JOBS" --output-on-failure --timeout 300) >"$log" 2>&1; then
    :
  else
    status=1
  fi
  phase_end "test $f"
  grep -E "tests passed|tests failed|Errors while|\*\*\*Failed|Timeout|Exception" "$log" || true
  summary="$summary\n$f: $(grep -E 'tests passed' "$log" | tail -1)"
  if [ $status -ne 0 ]; then
    # What each failed case printed (its gtest failures and the kit's log),
    # up to the next case's lines; at most 200 lines a case.
    awk '/\*\*\*(Failed|Timeout|Exception)/ { show = 1; n = 0; print; next }
         /^ *Start +[0-9]+:|^[0-9]+\/[0-9]+ Test +#|tests passed, / { show = 0 }
         show && n++ < 200' "$log"
    sed -n '/The following tests FAILED/,$p' "$log"
  fi
done
echo "== fuzzing"
phase_begin
if bash "$ROOT/scripts/fuzz.sh"; then fuzz="passed"; else fuzz="FAILED"; status=1; fi
phase_end "fuzz"
summary="$summary\nfuzz: $fuzz"
# The phase times come first: the run ends on ctest's own summary lines.
echo -e "\n== times (wall, processor):$timing"
echo -e "\n== summary$summary"
exit $status
