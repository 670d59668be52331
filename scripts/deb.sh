#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Debian packages libserverlib1, libserverlib-dev, libserverlib-java,
# libserverlib-cil, python3-serverlib and voice-relay, checks them with
# lintian (an error or a warning fails), then unpacks the library's four into
# a scratch root, checks the shipped library's protections, and builds and
# runs the install test's consumers against them (find_package, pkg-config,
# the Python and Java bindings), the README's C# host against the C#
# package, and python3-serverlib against the library.
# dpkg-buildpackage writes beside the tree it builds, so it builds a copy in
# build-deb/ (the files git tracks or would track) and the packages land
# there, leaving the working tree as it was.
set -eu
jobs=${JOBS:-$(nproc)}
dir=build-deb

version=$(dpkg-parsechangelog -S Version)
upstream=${version%-*}
release=$(head -n 1 VERSION)
if [ "$upstream" != "$release" ]; then
  echo "deb: debian/changelog says $upstream, VERSION $release" >&2
  exit 1
fi

rm -rf "$dir"
src=$dir/serverlib-$upstream
mkdir -p "$src"
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$src"

echo "deb: building $version, with the test suite (log: $dir/build.log)"
if ! (cd "$src" && dpkg-buildpackage -b -us -uc -j"$jobs") >"$dir/build.log" 2>&1; then
  tail -n 60 "$dir/build.log"
  echo "deb: the package build failed; the whole log is $dir/build.log" >&2
  exit 1
fi
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
changes=$dir/serverlib_${version}_$arch.changes

echo "deb: lintian"
# lintian only reads the packages and warns when it runs as root, so root
# runs it as nobody where nobody can read them. A warning fails too.
lint=lintian
if [ "$(id -u)" -eq 0 ] && runuser -u nobody -- test -r "$changes" 2>/dev/null; then
  lint="runuser -u nobody -- env HOME=/tmp lintian"
fi
$lint --fail-on error,warning "$changes"

echo "deb: consumers against the unpacked packages"
for deb in "$dir"/libserverlib1_"$version"_"$arch".deb "$dir"/libserverlib-dev_"$version"_"$arch".deb \
  "$dir"/libserverlib-java_"$version"_all.deb "$dir"/libserverlib-cil_"$version"_all.deb; do
  dpkg-deb -x "$deb" "$dir/unpacked"
done
# The shipped, stripped file, also when the build ran with nocheck.
sh tests/elf/check_hardening.sh --fortify --cet "$dir"/unpacked/usr/lib/*/libserverlib.so.1
cmake -DPREFIX="$PWD/$dir/unpacked/usr" -DWORK_DIR="$PWD/$dir/consumer" \
  -DSYSROOT="$PWD/$dir/unpacked" -DCONSUMER_DIR="$PWD/tests/install/consumer" -DCC="${CC:-cc}" -DCXX="${CXX:-c++}" -DPYTHON=python3 \
  -DJAVA=java -DJNA_JAR=/usr/share/java/jna.jar \
  -P tests/install/check.cmake
cmake -DREADME="$PWD/README.md" -DMCS=mcs -DASSEMBLY_DIR="$PWD/$dir/unpacked/usr/lib/cli/serverlib" \
  -DLIBRARY_DIR="$PWD/$(dirname "$dir"/unpacked/usr/lib/*/libserverlib.so.1)" -DOUT="$PWD/$dir/readme_csharp" \
  -P tests/dotnet/readme_example.cmake
# python3-serverlib's package finds libserverlib1's library through the loader.
dpkg-deb -x "$dir"/python3-serverlib_"$version"_all.deb "$dir/unpacked"
PYTHONPATH="$dir/unpacked/usr/lib/python3/dist-packages" LD_LIBRARY_PATH="$(echo "$dir"/unpacked/usr/lib/*-linux-gnu)" \
  /usr/bin/python3 -c 'import serverlib; assert serverlib.Library().version == serverlib.__version__; print("deb: python3-serverlib", serverlib.__version__, "loads the library")'
for deb in "$dir"/*.deb; do echo "deb: built $deb"; done
