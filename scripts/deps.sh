#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the Debian packages a make target needs, when they are missing
# (prometheus brings promtool, which checks the relay's metrics page;
# systemd brings systemd-analyze, which checks the relay's unit; the
# README's runnable blocks use curl, and ip from iproute2 in their network
# namespaces).
# As root it runs apt-get itself; otherwise it prints the one line to run.
# Usage: deps.sh GROUP...   (groups: base java dotnet fuzz bench docs deb loadtest)
set -eu
pkgs=""
for group in "$@"; do
  case $group in
    base)  pkgs="$pkgs cmake make g++ binutils pkgconf libgtest-dev libbenchmark-dev python3 qemu-user valgrind
           python3-venv python3-pycparser prometheus mypy systemd
           curl iproute2" ;;
    java)  pkgs="$pkgs default-jdk-headless libjna-java junit5" ;;  # the Java binding, its tests and bench
    fuzz)  pkgs="$pkgs clang libclang-rt-dev" ;;
    bench) pkgs="$pkgs libssl-dev python3-matplotlib" ;;
    docs)  pkgs="$pkgs doxygen" ;;
    deb)   pkgs="$pkgs debhelper dpkg-dev lintian git" ;;
    loadtest) pkgs="$pkgs iproute2 nftables" ;;
    dotnet) pkgs="$pkgs mono-mcs mono-runtime nunit-console libnunit-cil-dev" ;;  # the C# binding, its tests and bench
    *) echo "deps.sh: unknown group $group" >&2; exit 2 ;;
  esac
done
missing=""
for p in $pkgs; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  echo "installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $missing
else
  echo "missing packages; run:"
  echo "  sudo apt-get install -y$missing"
  exit 1
fi
