#!/bin/sh
# SPDX-License-Identifier: MIT
# Compiles, as strict C99, a table naming every plain (undecorated) export
# of the library through serverlib.h alone: an export that the header does
# not declare fails to compile. Usage: check_header.sh LIB INCLUDE_DIR CC
set -eu
lib=$1
include_dir=$2
cc=$3
src=$(mktemp --suffix=.c)
trap 'rm -f "$src"' EXIT
names=$(nm -D --defined-only "$lib" | awk '{print $NF}' | grep -v '^_Z' | sort -u)
{
  echo '#include <serverlib/serverlib.h>'
  echo 'typedef void (*Any)(void);'
  echo 'const Any exports[] = {'
  for name in $names; do echo "    (Any)$name,"; done
  echo '};'
} >"$src"
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic -fsyntax-only -I"$include_dir" "$src"
echo "serverlib.h declares all $(echo "$names" | wc -l) plain exports"
