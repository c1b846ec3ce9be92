#!/usr/bin/env bash
# installed_example.sh BUILD_DIR CMAKE: see CMakeLists.txt beside this file.
set -uo pipefail
build="$1"
cmake="$2"
work="$(mktemp -d /tmp/tkx-installed.XXXXXX)"
prefix="$work/prefix"
hosts=()
cleanup() {
  for h in "${hosts[@]}"; do kill "$h" 2>/dev/null; wait "$h" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

# Nothing of the build or the caller's settings may help.
unset programdata LD_LIBRARY_PATH TKX_LOG TKX_SERVICE_CARDS TKX_SERVICE_TEST TKX_SERVICE_WATCH_PID
unset CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "install"; }
example="$prefix/share/tkx/examples/own_program"
"$cmake" -S "$example" -B "$work/example" -DCMAKE_PREFIX_PATH="$prefix" >"$work/example.log" 2>&1 &&
  "$cmake" --build "$work/example" >>"$work/example.log" 2>&1 || { cat "$work/example.log"; fail "example build"; }
program="$work/example/move_axis"
tkxsim="$prefix/bin/tkxsim"
cards="$prefix/share/tkx/cards/example.cards"

# serve KIT: a card host for the kit folder, until the end.
serve() {
  mkdir -p "$1" && chmod 700 "$1"
  TKX_HOME="$1" "$tkxsim" serve --cards "$cards" >"$1.host.log" 2>&1 &
  hosts+=($!)
  for _ in $(seq 200); do
    TKX_HOME="$1" "$tkxsim" status >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  cat "$1.host.log"; fail "tkxsim serve in $1"
}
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
serve "$kit"
env -i PATH="$PATH" TKX_HOME="$kit" "$program" || fail "the example on the installed kit"
echo "ok: the example moved an axis with only TKX_HOME set"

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
serve "$other"
port="$(sed -n 's/^ServicePort=//p' "$kit/registry")"
printf '[SOFTWARE\\WOW6432Node\\DervanServer]\nServicePort=%s\n' "$port" >"$other/registry"
chmod 600 "$other/registry"
expect_reason "$other" "Address already in use"
echo "ok: all set-ups"
