#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the API reference; any Doxygen warning fails (Doxyfile). Doxygen
# reads a failing input filter as an empty file, in which nothing is left
# undocumented, so each header goes through the filter here first: it must
# succeed and keep every line where it was. The overview page is
# docs/mainpage.md with a link to every section banner of the headers and to
# every header, so it leads to all of the reference; the run fails if the
# built page misses one.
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
sections=$(sed -n 's|^/\* --* \([0-9]*\)\. .*|- @ref section\1|p' "$@")
headers=$(for header in "$@"; do echo "- @ref $(basename "$header")"; done)
awk -v sections="$sections" -v headers="$headers" \
  '$0 == "@SECTIONS@" { print sections; next } $0 == "@HEADERS@" { print headers; next } { print }' \
  "$(dirname "$0")/mainpage.md" >"$dir/mainpage.md"
(cd "$dir" && "$doxygen" "$(basename "$doxyfile")")
index=$dir/html/index.html
for page in "$dir"/html/group__*.html $(for header in "$@"; do basename "$header" | sed 's/_/__/g; s/\./_8/; s/$/.html/'; done); do
  if ! grep -q "href=\"$(basename "$page")\"" "$index"; then
    echo "docs: the overview does not lead to $(basename "$page")" >&2
    exit 1
  fi
done
echo "docs: $index"
