#!/usr/bin/env bash
# build.sh <flavour>: configures and builds one flavour of the kit under build/.
#   x64   64-bit (with benchmarks)   x86   32-bit (-m32, cmake/m32.cmake)
#   asan  64-bit AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan  64-bit ThreadSanitizer, concurrency suites only
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
flavour="${1:-x64}"
dir="$ROOT/build/$flavour"
other=""
case "$flavour" in
  x64)  opts=(-DTKX_BENCH=ON); other="$ROOT/build/x86" ;;
  x86)  opts=(-DTKX_M32=ON); other="$ROOT/build/x64" ;;
  asan) opts=(-DTKX_SANITIZE=ON); other="$ROOT/build/x86" ;;
  tsan) opts=(-DTKX_TSAN=ON) ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
# The 32-bit build is 32-bit from its first configure on; a folder first
# configured 64-bit (as the kit once did) is configured afresh.
if [ "$flavour" = x86 ] && grep -qs 'CMAKE_C_SIZEOF_DATA_PTR "8"' "$dir"/CMakeFiles/*/CMakeCCompiler.cmake; then
  rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
fi
cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTKX_OTHER_WIDTH_DIR="$other" "${opts[@]}" >/dev/null
cmake --build "$dir"
