#!/usr/bin/env bash
# install_kits.sh CMAKE BUILD OTHER KITS: installs this (64-bit) build into
# KITS/tkx and, when the 32-bit build OTHER is there, that one beside it into
# KITS/tkx32 as the README says; KITS/tkx32.run receives how its programs
# run on this kernel (empty: directly, else the emulator).
set -uo pipefail
cmake="$1" build="$2" other="$3" kits="$4"
rm -rf "$kits"
mkdir -p "$kits"
"$cmake" --install "$build" --prefix "$kits/tkx" >"$kits/tkx.log" 2>&1 || { cat "$kits/tkx.log"; exit 1; }
if [ -f "$other/CMakeCache.txt" ]; then
  "$cmake" --install "$other" --prefix "$kits/tkx32" >"$kits/tkx32.log" 2>&1 || { cat "$kits/tkx32.log"; exit 1; }
  sed -n 's/^TKX_QEMU_I386:FILEPATH=\(\/.*\)/\1/p' "$other/CMakeCache.txt" >"$kits/tkx32.run"
  echo "installed $kits/tkx and $kits/tkx32"
else
  # The other width is built by the full test command only.
  echo "installed $kits/tkx; no 32-bit build at $other"
fi
