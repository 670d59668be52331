#!/bin/sh
# SPDX-License-Identifier: MIT
# Shows that check_hardening.sh notices each protection going missing: a
# small library is built with every protection, then once per row with one
# of them taken away, and the checker must pass the first and name the
# missing one in each of the others.
# Usage: check_hardening_test.sh CHECKER CXX [--cet]
set -eu
checker=$1
cxx=$2
cet=${3:-}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# A stack buffer to guard and a copy of a run-time length into it to fortify.
cat >"$dir/box.cpp" <<'SRC'
#include <cstring>
extern "C" __attribute__((visibility("default"))) int box_first(const char* s, unsigned n) {
    char buf[32];
    memcpy(buf, s, n);
    return buf[0];
}
SRC

full="-O2 -fPIC -shared -fstack-protector-strong -D_FORTIFY_SOURCE=3 -Wl,-z,relro,-z,now,-z,noexecstack"
[ -z "$cet" ] || full="$full -fcf-protection"

failed=0
# name | flags added after the full set | what the checker must report ("" passes)
while IFS='|' read -r name extra expect; do
  [ -n "$name" ] || continue
  [ -n "$cet" ] || [ "$name" != no-cet ] || continue
  # shellcheck disable=SC2086
  "$cxx" $full $extra "$dir/box.cpp" -o "$dir/$name.so"
  status=0
  # shellcheck disable=SC2086 # $cet is empty or one option
  out=$(sh "$checker" --fortify $cet "$dir/$name.so" 2>&1) || status=$?
  if [ -z "$expect" ]; then
    if [ "$status" -eq 0 ]; then echo "$name: passed"; else echo "$name: rejected a hardened library:"; echo "$out"; failed=1; fi
  elif [ "$status" -eq 0 ]; then
    echo "$name: passed although it lacks: $expect"; failed=1
  elif ! echo "$out" | grep -q -- "$expect"; then
    echo "$name: failed without naming \"$expect\":"; echo "$out"; failed=1
  else
    echo "$name: rejected for $expect"
  fi
done <<'CASES'
hardened||
no-relro|-Wl,-z,norelro|no GNU_RELRO
lazy-binding|-Wl,-z,lazy|no BIND_NOW
executable-stack|-Wl,-z,execstack|executable stack
no-stack-protector|-fno-stack-protector|__stack_chk_fail
no-fortify|-U_FORTIFY_SOURCE|no fortified call
no-cet|-fcf-protection=none|without endbr64
CASES
exit "$failed"
