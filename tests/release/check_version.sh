#!/bin/sh
# SPDX-License-Identifier: MIT
# Every place that states the release agrees with the VERSION file: the
# header's macros, the top entries of CHANGELOG.md and debian/changelog,
# the Python binding's own VERSION file,
# the built library's file name and SONAME, and the pkg-config file.
# Usage: check_version.sh SOURCE_DIR LIBRARY PC_FILE
set -eu
src=$1
lib=$2
pc=$3
bad=0
differs() {  # what, value
  echo "$1 says '$2', VERSION '$version'" >&2
  bad=1
}

version=$(head -n 1 "$src/VERSION")
if ! echo "$version" | grep -Eqx '[0-9]+\.[0-9]+\.[0-9]+'; then
  echo "VERSION holds '$version', not MAJOR.MINOR.PATCH" >&2
  exit 1
fi
major=${version%%.*}

macro() { sed -n "s/^#define SERVERLIB_VERSION_$1 \([^ ]*\).*/\1/p" "$src/serverlib/version.h"; }
header="$(macro MAJOR).$(macro MINOR).$(macro PATCH)"
[ "$header" = "$version" ] || differs "serverlib/version.h's numbers" "$header"
[ "$(macro STRING)" = "\"$version\"" ] || differs "SERVERLIB_VERSION_STRING" "$(macro STRING)"

changelog=$(grep -m 1 '^## ' "$src/CHANGELOG.md" | sed 's/^## \([^ ]*\).*/\1/')
[ "$changelog" = "$version" ] || differs "CHANGELOG.md's newest entry" "$changelog"
debian=$(sed -n '1s/^serverlib (\([^)]*\)-[^-)]*).*/\1/p' "$src/debian/changelog")
[ "$debian" = "$version" ] || differs "debian/changelog's top entry" "$debian"
# The binding's own copy, which a build of its folder alone reads.
python=$(head -n 1 "$src/bindings/python/serverlib/VERSION")
[ "$python" = "$version" ] || differs "bindings/python/serverlib/VERSION" "$python"

[ "$(basename "$(readlink -f "$lib")")" = "libserverlib.so.$version" ] ||
  differs "the library's file name" "$(basename "$(readlink -f "$lib")")"
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')
[ "$soname" = "libserverlib.so.$major" ] || differs "the SONAME" "$soname"
pcversion=$(sed -n 's/^Version: //p' "$pc")
[ "$pcversion" = "$version" ] || differs "serverlib.pc" "$pcversion"

[ "$bad" -eq 0 ] || exit 1
echo "release $version stated alike everywhere"
