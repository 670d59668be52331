#!/bin/sh
# SPDX-License-Identifier: MIT
# The licence identifier in the first lines of every source and build file
# git tracks: C and C++ sources and headers, .inc fragments, CMake, shell
# and Python scripts, the Makefile.
#   spdx.sh --check [DIR]  lists each file without it; exits 1 if any
#   spdx.sh --add [DIR]    puts it on the first line (after a #! line)
# Outside a git checkout (a source package's copy) --check exits 77: there
# is no list of tracked files to go by.
set -eu
mode=${1:-}
dir=${2:-.}
id="SPDX-License-Identifier: MIT"
case $mode in --check | --add) ;; *) echo "usage: spdx.sh --check|--add [DIR]" >&2; exit 2 ;; esac

if ! files=$(git -C "$dir" ls-files 2>/dev/null); then
  echo "spdx: $dir is not a git checkout; nothing checked"
  exit 77
fi

# The comment that carries the identifier in a file, or nothing for a
# file that is not ours to mark.
comment() {  # path
  case $1 in
    *.c | *.h) echo "/* $id */" ;;
    *.cpp | *.inc) echo "// $id" ;;
    *.cmake | *.cmake.in | */CMakeLists.txt | CMakeLists.txt | *.sh | *.py | Makefile) echo "# $id" ;;
    *)
      case $(head -c 64 "$dir/$1" | head -n 1) in
        '#!/bin/sh'* | '#!/usr/bin/env sh'* | '#!/bin/bash'* | '#!/usr/bin/env python3'*) echo "# $id" ;;
      esac
      ;;
  esac
}

missing=0
for f in $files; do
  [ -f "$dir/$f" ] || continue
  line=$(comment "$f")
  [ -n "$line" ] || continue
  head -n 5 "$dir/$f" | grep -q "$id" && continue
  if [ "$mode" = --check ]; then
    echo "no licence identifier: $f"
    missing=$((missing + 1))
  elif [ "$(head -c 2 "$dir/$f")" = "#!" ]; then
    sed -i "1a $line" "$dir/$f"
  else
    sed -i "1i $line" "$dir/$f"
  fi
done
if [ "$mode" = --check ]; then
  [ "$missing" -eq 0 ] || { echo "spdx: $missing files lack '$id' in their first 5 lines" >&2; exit 1; }
  echo "spdx: every source and build file carries '$id'"
fi
