#!/bin/sh
# Steps the voice relay through more and more clients and prints one table
# row per step: packages relayed per second, the bots' latency p50/p99 and
# the CPU seconds per 10,000 relayed packages of the server and of the bots
# (the bots' include connecting and checking every package).
# Settings (environment): VOICE_RELAY (default build/voice-relay),
# LOADTEST_CLIENTS ("50 200 500 1000"), LOADTEST_SECONDS (10), LOADTEST_ARGS
# (extra bot settings, e.g. --coalesce). Each bot sends to 3 others every 20 ms.
set -eu
bin=${VOICE_RELAY:-build/voice-relay}
steps=${LOADTEST_CLIENTS:-50 200 500 1000}
seconds=${LOADTEST_SECONDS:-10}
# Two descriptors per client across the two processes, and then some.
ulimit -n 8192 2>/dev/null || true

VOICE_RELAY_KEY=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
export VOICE_RELAY_KEY
log=$(mktemp)
out=$(mktemp)
server=""
cleanup() {
  if [ -n "$server" ]; then kill -KILL "$server" 2>/dev/null || true; fi
  rm -f "$log" "$out"
}
trap cleanup EXIT

field() {  # sed expression on the bots' output
  sed -n "$1" "$out" | head -n 1
}

echo "| clients | packages/s | p50 ms | p99 ms | server CPU s per 10,000 | bots CPU s per 10,000 | result |"
echo "|---:|---:|---:|---:|---:|---:|---|"
for n in $steps; do
  # shellcheck disable=SC2086
  "$bin" server ${LOADTEST_SERVER_ARGS:-} >"$log" &
  server=$!
  port=""
  while [ -z "$port" ] && kill -0 "$server" 2>/dev/null; do
    sleep 0.1
    port=$(sed -n 's/^voice-relay server listening on .* port \([0-9]*\)$/\1/p' "$log")
  done
  [ -n "$port" ] || { echo "loadtest: the server did not start" >&2; cat "$log" >&2; exit 1; }
  # shellcheck disable=SC2086
  "$bin" bots --port "$port" --clients "$n" --seconds "$seconds" --max-p99-ms 100000 ${LOADTEST_ARGS:-} \
    >"$out" 2>&1 || true
  kill -TERM "$server"
  wait "$server" || true
  server=""
  relayed=$(field 's/^  relayed *\([0-9]*\) packages.*/\1/p')
  p50=$(field 's/^  latency *p50 \([0-9.]*\) ms.*/\1/p')
  p99=$(field 's/^  latency.*p99 \([0-9.]*\) ms  max.*/\1/p')
  cpu=$(field 's/^  server CPU .*, \([0-9.]*\) s per 10,000.*/\1/p')
  bots=$(field 's/^  bots CPU *\([0-9.]*\) s.*/\1/p')
  result=$(sed -n 's/^result: \([a-zA-Z]*\).*/\1/p' "$out")
  rate=$(awk -v r="${relayed:-0}" -v s="$seconds" 'BEGIN { printf "%.0f", r / s }')
  per=$(awk -v c="${bots:-0}" -v r="${relayed:-0}" 'BEGIN { if (r > 0) printf "%.3f", c * 10000 / r; else print "?" }')
  echo "| $n | $rate | ${p50:-?} | ${p99:-?} | ${cpu:-?} | $per | ${result:-no summary} |"
done
