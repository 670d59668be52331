#!/bin/sh
# SPDX-License-Identifier: MIT
# Compares the library's dynamic symbol table with the checked-in export
# lists (one *.exports file per family of operations, demangled names).
# An accidental export or a missing one fails.
set -eu
lib=$1
dir=$2
expected=$(mktemp)
actual=$(mktemp)
trap 'rm -f "$expected" "$actual"' EXIT
cat "$dir"/*.exports | sed '/^#/d;/^$/d' | sort -u >"$expected"
nm -D --defined-only -C "$lib" | sed 's/^[0-9a-f]* [A-Za-z] //' | sort -u >"$actual"
if ! diff -u "$expected" "$actual"; then
  echo "exported symbols differ from tests/abi/*.exports (- expected, + actual)" >&2
  exit 1
fi
echo "exports match: $(wc -l <"$expected") symbols"
