#!/usr/bin/env bash
# legacy_example.sh CMAKE KITS: see CMakeLists.txt beside this file.
source "$(dirname "$0")/lib.sh"
cmake="$1"
kits="$2"
tkx="$kits/tkx"
tkx32="$kits/tkx32"
example="share/tkx/examples/legacy_program"
tkxsim="$tkx/bin/tkxsim"
cards="$tkx/share/tkx/cards/example.cards"

# Both kits on the prefix path, the other width's first: each program's
# find_package(tkx) takes the kit of its own width.
if [ -d "$tkx32" ]; then paths="$tkx32;$tkx"; else paths="$tkx"; fi
build_example "$cmake" "$tkx/$example" "$work/legacy64" -DCMAKE_PREFIX_PATH="$paths"
grep -qx "tkx_DIR:PATH=$tkx/lib/cmake/tkx" "$work/legacy64/CMakeCache.txt" ||
  fail "the 64-bit program did not take the 64-bit kit: $(grep '^tkx_DIR' "$work/legacy64/CMakeCache.txt")"
[ "$(elf_bits "$work/legacy64/legacy_move")" = 64 ] || fail "legacy64 is not a 64-bit program"

kit="$work/kit"
serve "$tkxsim" "$cards" "$kit"
kit_run "$kit" legacy64 "$work/legacy64/legacy_move" || fail "the 64-bit legacy example"
echo "ok: the 64-bit legacy example moved an axis"

if [ ! -d "$tkx32" ]; then
  echo "skipping the 32-bit kit: not installed (the other width is built by the full test command only)"
  exit 0
fi
# A 64-bit project refuses the 32-bit kit.
if "$cmake" -S "$tkx/$example" -B "$work/refused" -DCMAKE_PREFIX_PATH="$tkx32" >"$work/refused.log" 2>&1; then
  fail "a 64-bit project accepted the 32-bit kit"
fi
grep -q "version: 1\.[0-9.]* (32bit)" "$work/refused.log" ||
  { cat "$work/refused.log"; fail "no word of the 32-bit kit's width"; }
echo "ok: a 64-bit project refuses the 32-bit kit ($(grep -o 'version: .*(32bit)' "$work/refused.log"))"

# The 32-bit program, configured with the 32-bit kit's toolchain file.
paths="$tkx;$tkx32"
build_example "$cmake" "$tkx32/$example" "$work/legacy32" -DCMAKE_PREFIX_PATH="$paths" \
  -DCMAKE_TOOLCHAIN_FILE="$tkx32/share/tkx/m32.cmake"
grep -qx "tkx_DIR:PATH=$tkx32/lib/cmake/tkx" "$work/legacy32/CMakeCache.txt" ||
  fail "the 32-bit program did not take the 32-bit kit: $(grep '^tkx_DIR' "$work/legacy32/CMakeCache.txt")"
[ "$(elf_bits "$work/legacy32/legacy_move")" = 32 ] || fail "legacy32 is not a 32-bit program"
# On a kernel without 32-bit support the README runs it under qemu-i386,
# with the register mutex's wait it gives emulated programs.
run32=()
emulator="$(cat "$kits/tkx32.run")"
if [ -n "$emulator" ]; then run32=(TKX_MUTEX_WAIT_MS=20 qemu-i386); fi

# In the kit folder the 64-bit programs use, then in a new one where the
# 32-bit program starts the card service of its own kit.
kit_run "$kit" legacy32-beside "${run32[@]}" "$work/legacy32/legacy_move" ||
  fail "the 32-bit legacy example beside the 64-bit one"
echo "ok: the 32-bit legacy example moved an axis ${run32[*]:+under ${run32[*]} }served by the 64-bit host"
kit32="$work/kit32"
serve "$tkxsim" "$cards" "$kit32"
kit_run "$kit32" legacy32-own "${run32[@]}" "$work/legacy32/legacy_move" ||
  fail "the 32-bit legacy example in a kit folder of its own"
echo "ok: the 32-bit legacy example started the card service and moved an axis"
