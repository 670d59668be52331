#!/bin/sh
# SPDX-License-Identifier: MIT
# Reads a built ELF file and fails when a protection of a shipping build is
# missing: full RELRO (GNU_RELRO and BIND_NOW), a non-executable stack, the
# stack protector, fortified libc calls, and with --cet an indirect-branch
# landing pad at the entry of every global function.
# Usage: check_hardening.sh [--fortify] [--cet] FILE
# --fortify when the build optimises (fortified calls need it); --cet when the
# compiler has -fcf-protection. The CET property note is no use here: the C
# runtime start files lack it, so the linker drops it from the output.
set -eu
fortify=no
cet=no
while [ $# -gt 1 ]; do
  case $1 in
    --fortify) fortify=yes ;;
    --cet) cet=yes ;;
    *) echo "check_hardening.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
file=$1
missing=""
lack() { missing="$missing\n  $1"; }

headers=$(readelf -lW "$file")
dynamic=$(readelf -dW "$file")
imports=$(nm -D --undefined-only "$file" | sed 's/^ *[a-zA-Z] //; s/@.*//')

echo "$headers" | grep -q '^ *GNU_RELRO ' || lack "no GNU_RELRO segment (link with -z relro)"
echo "$dynamic" | grep -Eq '\(FLAGS\) +.*BIND_NOW|\(FLAGS_1\) +Flags:.* NOW' ||
  lack "no BIND_NOW: the GOT stays writable (link with -z now)"
# Without a GNU_STACK header the loader makes the stack executable.
stack=$(echo "$headers" | awk '$1 == "GNU_STACK" { print $(NF - 1) }')
case $stack in
  RW) ;;
  "") lack "no GNU_STACK header: executable stack (link with -z noexecstack)" ;;
  *) lack "stack flags $stack: executable stack (link with -z noexecstack)" ;;
esac
echo "$imports" | grep -qx '__stack_chk_fail' || lack "no __stack_chk_fail import (-fstack-protector-strong)"

if [ "$fortify" = yes ]; then
  # Something to protect: a libc call that has a checked form. Then at least
  # one call must have been turned into it.
  plain=$(echo "$imports" | grep -Ex 'mem(cpy|move|set)|st[rp](n?cpy|n?cat)|v?s?n?printf|v?fprintf|read|recv|recvfrom|poll|fgets' || true)
  checked=$(echo "$imports" | grep -Ex '__[a-z_]+_chk' | grep -vx '__stack_chk_fail' || true)
  if [ -n "$plain" ] && [ -z "$checked" ]; then
    lack "no fortified call although it calls $(echo "$plain" | tr '\n' ' ')(-D_FORTIFY_SOURCE with -O)"
  fi
fi

if [ "$cet" = yes ]; then
  # A global function can be reached through a pointer (the PLT, dlsym), so
  # with -fcf-protection it starts with endbr64. The C runtime's own entry
  # points come from start files built without it. A stripped file has its
  # exports left to look at.
  functions() { nm "$@" --defined-only "$file" 2>/dev/null | awk '($2 == "T" || $2 == "W") && $3 !~ /^_(init|fini|start)$/ { print $3 }'; }
  global=$(functions)
  [ -n "$global" ] || global=$(functions -D)
  bare=$(objdump -d --no-show-raw-insn "$file" | awk -v list="$global" '
    BEGIN { n = split(list, names, "\n"); for (i = 1; i <= n; i++) want[names[i]] = 1 }
    /^[0-9a-f]+ <.*>:$/ { name = substr($2, 2, length($2) - 3); first = 1; next }
    first && NF { first = 0; if ((name in want) && $2 != "endbr64") print name }')
  [ -z "$bare" ] || lack "functions without endbr64 (-fcf-protection): $(echo "$bare" | head -n 3 | tr '\n' ' ')"
fi

if [ -n "$missing" ]; then
  printf "%s lacks protections:$missing\n" "$file" >&2
  exit 1
fi
echo "$file: full RELRO, non-executable stack, stack protector$([ "$fortify" = no ] || echo ", fortified calls")$([ "$cet" = no ] || echo ", endbr64 at every global function")"
