#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the voice relay demo: a relay server and a crowd of bots talking
# through it on loopback, under a fresh random key.
# Settings (environment): VOICE_RELAY (the program, default build/voice-relay),
# DEMO_CLIENTS (50), DEMO_SECONDS (10), DEMO_MAX_P99_MS (5: the run fails
# when the bots' 99th percentile latency is above it), DEMO_BOTS_ARGS and
# DEMO_SERVER_ARGS (extra settings of each side).
# Exits non-zero if anything was lost, reordered or corrupted, if the
# latency limit was passed, or if a side failed or did not stop cleanly.
set -eu
bin=${VOICE_RELAY:-build/voice-relay}
clients=${DEMO_CLIENTS:-50}
seconds=${DEMO_SECONDS:-10}
max_p99=${DEMO_MAX_P99_MS:-5}

VOICE_RELAY_KEY=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
export VOICE_RELAY_KEY

log=$(mktemp)
server=""
cleanup() {
  if [ -n "$server" ] && kill -0 "$server" 2>/dev/null; then kill -KILL "$server" 2>/dev/null || true; fi
  rm -f "$log"
}
trap cleanup EXIT

# --quiet: the server's line per connect and disconnect would bury the
# bots' report; its totals still close the run.
# shellcheck disable=SC2086
"$bin" server --quiet ${DEMO_SERVER_ARGS:-} >"$log" &
server=$!

port=""
tries=0
while [ -z "$port" ]; do
  port=$(sed -n 's/^voice-relay server listening on .* port \([0-9]*\)$/\1/p' "$log")
  if [ -z "$port" ]; then
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$server" 2>/dev/null; then
      echo "demo: the server did not start" >&2
      cat "$log" >&2
      exit 1
    fi
    sleep 0.1
  fi
done
# What the server said so far (its listening line) comes before the bots'
# run; the rest, its totals, after it.
shown=$(wc -l <"$log")
sed 's/^/demo: /' "$log"
echo "demo: $clients bots talking for $seconds s"

status=0
# shellcheck disable=SC2086
"$bin" bots --port "$port" --clients "$clients" --seconds "$seconds" --max-p99-ms "$max_p99" \
  ${DEMO_BOTS_ARGS:-} || status=$?

# The server closes its clients and releases everything within a second;
# the watchdog only keeps a broken one from hanging the demo.
kill -TERM "$server"
(
  i=0
  while [ "$i" -lt 200 ] && kill -0 "$server"; do sleep 0.1; i=$((i + 1)); done
  [ "$i" -lt 200 ] || kill -KILL "$server"
) >/dev/null 2>&1 &
watchdog=$!
server_status=0
wait "$server" || server_status=$?
server=""
kill "$watchdog" 2>/dev/null || true
sed -n "$((shown + 1)),\$s/^/demo: /p" "$log"
if [ "$server_status" -ne 0 ]; then
  echo "demo: the server exited with status $server_status" >&2
  [ "$status" -ne 0 ] || status=$server_status
fi
exit "$status"
