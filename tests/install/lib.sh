# Shared by the installed-kit tests (sourced): a work folder removed at the
# end, card hosts stopped at the end, and an environment in which nothing of
# the build or the caller's settings may help.
set -uo pipefail
work="$(mktemp -d /tmp/tkx-installed.XXXXXX)"
hosts=()
cleanup() {
  for h in "${hosts[@]}"; do kill "$h" 2>/dev/null; wait "$h" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

unset programdata LD_LIBRARY_PATH TKX_LOG TKX_SERVICE_CARDS TKX_SERVICE_TEST TKX_SERVICE_WATCH_PID
unset CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER CFLAGS CXXFLAGS LDFLAGS CMAKE_PREFIX_PATH

# serve TKXSIM CARDS KIT: a card host for the kit folder, until the end.
serve() {
  mkdir -p "$3" && chmod 700 "$3"
  TKX_HOME="$3" "$1" serve --cards "$2" >"$3.host.log" 2>&1 &
  hosts+=($!)
  TKX_HOME="$3" "$1" wait >/dev/null 2>&1 && return 0
  cat "$3.host.log"; fail "tkxsim serve in $3"
}

# kit_run KIT NAME [VAR=VALUE...] COMMAND...: runs a kit program as a user
# would, with only PATH, TKX_HOME=KIT and the assignments given, its log
# mirrored to $work/NAME.kitlog (TKX_LOG). When it fails, that log, the card
# service's log and the card host's log are printed; its status is kept.
kit_run() {
  local kit="$1" log="$work/$2.kitlog" status
  shift 2
  rm -f "$log"
  env -i PATH="$PATH" TKX_HOME="$kit" TKX_LOG="$log" "$@"
  status=$?
  [ "$status" -eq 0 ] && return 0
  echo "--- the kit's log ($log):"
  cat "$log" 2>/dev/null || echo "(none)"
  echo "--- the card service's log, last lines:"
  tail -n 20 "$kit/svc/DervanServer.log" 2>/dev/null || echo "(none)"
  echo "--- the card host's log, last lines:"
  tail -n 20 "$kit.host.log" 2>/dev/null || echo "(none)"
  return "$status"
}

# build_example CMAKE SOURCE BUILD [cmake arguments]: configures and builds a
# copyable example as its README says.
build_example() {
  local cmake="$1" src="$2" dir="$3"
  shift 3
  "$cmake" -S "$src" -B "$dir" "$@" >"$dir.log" 2>&1 && "$cmake" --build "$dir" >>"$dir.log" 2>&1 ||
    { cat "$dir.log"; fail "building $src in $dir"; }
}

# elf_bits FILE: 32 or 64.
elf_bits() {
  case "$(od -An -tx1 -j4 -N1 "$1" | tr -d ' ')" in
    01) echo 32 ;;
    02) echo 64 ;;
    *) echo unknown ;;
  esac
}
