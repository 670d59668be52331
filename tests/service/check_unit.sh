#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks the relay's systemd unit the way systemd reads it: `systemd-analyze
# verify` finds nothing to say, and `systemd-analyze security --offline=true`
# rates its exposure 2.0 or lower. The unit names the installed program, so
# a copy of it names PROGRAM (the built one) instead. Then checks that the
# same checks refuse two spoilt copies: one with a setting misspelt, one
# with its sandbox removed, so a check that passes everything fails here.
# Last, the relay must take every setting that the unit and the settings
# file give it.
# Usage: check_unit.sh UNIT PROGRAM SETTINGS_FILE. Exits 77 (skipped)
# without systemd-analyze.
set -u
unit=$1
program=$(realpath "$2")
settings=$3
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "check_unit: no systemd-analyze (package systemd); skipped"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
name=$(basename "$unit")

# check FILE: prints why and returns 1 when the unit is not clean and hardened.
check() {
  (cd "$(dirname "$1")" && systemd-analyze verify --man=no "./$name") >"$work/verify.log" 2>&1
  status=$?
  if [ "$status" -ne 0 ] || [ -s "$work/verify.log" ]; then
    echo "systemd-analyze verify (exit $status):"
    cat "$work/verify.log"
    return 1
  fi
  (cd "$(dirname "$1")" && systemd-analyze security --offline=true "./$name") >"$work/security.log" 2>&1
  rating=$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p' "$work/security.log")
  if [ -z "$rating" ] || ! awk -v r="$rating" 'BEGIN { exit !(r <= 2.0) }'; then
    grep -v '^✓' "$work/security.log"
    echo "exposure ${rating:-unknown}, above 2.0"
    return 1
  fi
  echo "verify clean, exposure $rating"
}

# spoil NAME SED-SCRIPT: a copy of the unit, changed, in a folder of its own.
spoil() {
  mkdir -p "$work/$1"
  sed -e "s|^ExecStart=[^ ]*|ExecStart=$program|" -e "$2" "$unit" >"$work/$1/$name"
  echo "$work/$1/$name"
}

echo "the unit as shipped:"
check "$(spoil shipped '')" || exit 1
while IFS='|' read -r what script; do
  echo "$what:"
  if check "$(spoil spoilt "$script")" >"$work/spoilt.log"; then
    cat "$work/spoilt.log"
    echo "check_unit: the checks passed a unit $what"
    exit 1
  fi
  tail -n 1 "$work/spoilt.log"
done <<'CASES'
with a setting misspelt|s/^NoNewPrivileges=/NoNewPrivilege=/
without its sandbox|/^DynamicUser=/,/^SystemCallErrorNumber=/d
CASES

# --help after the settings: each is parsed and judged, and nothing starts.
args=$(sed -n 's/^ExecStart=[^ ]* //p' "$unit" | sed "s|%d|$work|; s|\$VOICE_RELAY_ARGS||")
extra=$(sed -n 's/^VOICE_RELAY_ARGS="\(.*\)"$/\1/p' "$settings")
# shellcheck disable=SC2086
if ! "$program" $args $extra --help >/dev/null 2>"$work/settings.log"; then
  cat "$work/settings.log"
  echo "check_unit: the relay refuses the settings the unit gives it: $args $extra"
  exit 1
fi
echo "the relay takes the unit's settings: $args $extra"
