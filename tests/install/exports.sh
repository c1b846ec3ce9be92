#!/usr/bin/env bash
# exports.sh KITS GCC: every library of each installed kit exports exactly the
# functions that its installed header tkx/<name>.h declares: the dynamic
# symbols it defines (nm -D --defined-only) against the compiler's own list of
# the header's prototypes (gcc -aux-info).
source "$(dirname "$0")/lib.sh"
kits="$1" gcc="$2"
checked=0
for kit in "$kits/tkx" "$kits/tkx32"; do
  if [ ! -d "$kit" ]; then
    echo "skipping missing kit $kit (the other width is built by the full test command only)"
    continue
  fi
  libs=("$kit"/lib/lib*.so)
  [ "${#libs[@]}" -eq 5 ] || fail "$kit/lib holds ${#libs[@]} libraries, not the kit's five: ${libs[*]}"
  for lib in "${libs[@]}"; do
    name="$(basename "$lib" .so)"
    name="${name#lib}"
    header="$kit/include/tkx/$name.h"
    [ -f "$header" ] || fail "no header $header for $lib"
    echo "#include <tkx/$name.h>" >"$work/$name.c"
    "$gcc" -fsyntax-only -aux-info "$work/$name.aux" -I"$kit/include" "$work/$name.c" ||
      fail "compiling $header"
    sed -n "s|^/\* $header:[0-9]*:[A-Z]* \*/ .*[ *]\([A-Za-z_][A-Za-z0-9_]*\) (.*|\1|p" "$work/$name.aux" |
      LC_ALL=C sort >"$work/$name.declared"
    [ -s "$work/$name.declared" ] || fail "no functions read from $header"
    nm -D --defined-only "$lib" | awk '{print $NF}' | LC_ALL=C sort >"$work/$name.exported" ||
      fail "nm $lib"
    if ! diff -u "$work/$name.declared" "$work/$name.exported" >"$work/$name.diff"; then
      echo "--- declared by $header, +++ exported by $lib:"
      grep '^[-+][^-+]' "$work/$name.diff" | head -40
      fail "$lib does not export exactly the functions of $header"
    fi
    echo "ok: $lib exports the $(wc -l <"$work/$name.exported") functions of tkx/$name.h"
    checked=$((checked + 1))
  done
done
[ "$checked" -gt 0 ] || fail "no kit checked"
