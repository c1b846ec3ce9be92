#!/usr/bin/env bash
# Builds the kit (64-bit) and runs the demo in a kit folder of its own.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
bash "$ROOT/scripts/build.sh" x64 >/dev/null
export TKX_HOME="${TKX_HOME:-$ROOT/build/demo-kit}"
exec "$ROOT/build/x64/examples/tkx_demo" "$@"
