#!/usr/bin/env bash
# installed_example.sh CMAKE KITS: see CMakeLists.txt beside this file.
source "$(dirname "$0")/lib.sh"
cmake="$1"
kits="$2"
# A copy of the installed kit (the installed tree can be moved), which the
# set-ups below may change.
prefix="$work/prefix"
cp -a "$kits/tkx" "$prefix" || fail "copying the installed kit"
build_example "$cmake" "$prefix/share/tkx/examples/own_program" "$work/example" -DCMAKE_PREFIX_PATH="$prefix"
program="$work/example/move_axis"
tkxsim="$prefix/bin/tkxsim"
cards="$prefix/share/tkx/cards/example.cards"

# expect_reason KIT TEXT: the program fails and the kit's log names the reason.
expect_reason() {
  local log="$work/$(basename "$1").kitlog"
  rm -f "$log"
  if TKX_HOME="$1" TKX_LOG="$log" "$program" >"$work/out.txt" 2>&1; then
    fail "the program succeeded where it must not ($2)"
  fi
  grep -qF -- "$2" "$log" || { echo "--- kit's log:"; cat "$log"; fail "no \"$2\" in the kit's log"; }
  echo "ok: the kit's log says: $(grep -F -- "$2" "$log" | head -1)"
}

kit="$work/kit"
serve "$tkxsim" "$cards" "$kit"
kit_run "$kit" example "$program" || fail "the example on the installed kit"
echo "ok: the example moved an axis with only TKX_HOME set"

# An axis left moving (as by a program killed mid-move): the example's
# AXC_Init answers -8, and the example stops the axes with AXC_Exit and starts
# again, as the README's troubleshooting says.
TKX_HOME="$kit" "$tkxsim" preset 0 1 0 >/dev/null || fail "tkxsim preset"
TKX_HOME="$kit" "$tkxsim" write 0 0x60 0x21 >/dev/null || fail "tkxsim write (a velocity move)"
TKX_HOME="$kit" "$tkxsim" axis 0 1 | grep -q "state=moving" || fail "axis 1 does not move"
kit_run "$kit" moving "$program" >"$work/out.txt" 2>&1 || { cat "$work/out.txt"; fail "the example beside a moving axis"; }
grep -q "AXC_Init: -8" "$work/out.txt" || { cat "$work/out.txt"; fail "no -8 met"; }
echo "ok: the example met a moving axis with AXC_Exit and a new AXC_Init"

# 1. No service executable.
TKX_HOME="$kit" "$tkxsim" service stop >/dev/null || fail "tkxsim service stop"
exe="$prefix/libexec/tkx/programdata/Dervan.Server/Debug/DervanServer.exe"
mv "$exe" "$exe.away"
expect_reason "$kit" "no service executable at"
mv "$exe.away" "$exe"

# 2. A registry file that others may read.
chmod 644 "$kit/registry"
expect_reason "$kit" "mode 0644"
chmod 600 "$kit/registry"
TKX_HOME="$kit" "$tkxsim" service start >/dev/null || fail "tkxsim service start"

# 3. The port is in use (here by the service of the first kit folder).
other="$work/other"
serve "$tkxsim" "$cards" "$other"
port="$(sed -n 's/^ServicePort=//p' "$kit/registry")"
printf '[SOFTWARE\\WOW6432Node\\DervanServer]\nServicePort=%s\n' "$port" >"$other/registry"
chmod 600 "$other/registry"
expect_reason "$other" "Address already in use"
echo "ok: all set-ups"
