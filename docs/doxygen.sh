#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the API reference; any Doxygen warning fails (Doxyfile). Doxygen
# reads a failing input filter as an empty file, in which nothing is left
# undocumented, so each header goes through the filter here first: it must
# succeed and keep every line where it was.
# Usage: doxygen.sh DOXYGEN DOXYFILE PYTHON HEADER...
set -eu
doxygen=$1
doxyfile=$2
python=$3
shift 3
filter=$(dirname "$0")/doxygen_filter.py
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for header in "$@"; do
  if ! "$python" "$filter" "$header" >"$out"; then
    echo "docs: $filter fails on $header" >&2
    exit 1
  fi
  if [ "$(wc -l <"$out")" -ne "$(wc -l <"$header")" ]; then
    echo "docs: $filter moves the lines of $header" >&2
    exit 1
  fi
done
dir=$(dirname "$doxyfile")
(cd "$dir" && "$doxygen" "$(basename "$doxyfile")")
echo "docs: $dir/html/index.html"
