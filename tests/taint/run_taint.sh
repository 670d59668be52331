#!/bin/sh
# SPDX-License-Identifier: MIT
# run_taint.sh VALGRIND HARNESS: runs the secret-taint harness under
# memcheck and fails on any report that a branch or a memory address
# depends on a secret ("Conditional jump or move depends on uninitialised
# value", "Use of uninitialised value"), or on any other memcheck error.
# First the harness's control run must draw both kinds of report, so a
# build or a valgrind that no longer sees the secrets cannot pass unseen.
# Exits 77 (skipped) when valgrind cannot run the AES instructions' path.
set -u
valgrind=$1
harness=$2
log=$(mktemp)
trap 'rm -f "$log"' EXIT

memcheck() {  # harness arguments...
  "$valgrind" --tool=memcheck --error-exitcode=99 --track-origins=yes "$harness" "$@" >"$log" 2>&1
}
count() {  # pattern
  grep -c "$1" "$log"
}
branches='Conditional jump or move depends on uninitialised value'
addresses='Use of uninitialised value'

memcheck --control
if [ "$(count "$branches")" -eq 0 ] || [ "$(count "$addresses")" -eq 0 ]; then
  cat "$log"
  echo "secret_taint: the control run drew no report: the secrets are not seen"
  exit 1
fi

memcheck
status=$?
cat "$log"
b=$(count "$branches")
a=$(count "$addresses")
echo "secret_taint: $b branch and $a address report kinds (distinct places), exit $status"
if [ "$status" -eq 77 ]; then
  exit 77
fi
[ "$status" -eq 0 ] && [ "$b" -eq 0 ] && [ "$a" -eq 0 ]
