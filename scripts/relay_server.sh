# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# Sourced by the load scripts: one voice-relay server at a time, started in
# the background and stopped with SIGTERM.

# start_relay LOG COMMAND...: runs COMMAND, a voice-relay server that picks
# its port, with its output in LOG; sets server (its process, so COMMAND
# must exec the server itself, as `ip netns exec` does) and port (the one
# it printed). Exits 1 if it stops before printing one.
start_relay() {
  relay_log=$1
  shift
  "$@" >"$relay_log" 2>&1 &
  server=$!
  port=""
  while [ -z "$port" ] && kill -0 "$server" 2>/dev/null; do
    sleep 0.1
    port=$(sed -n 's/^voice-relay server listening on .* port \([0-9]*\)$/\1/p' "$relay_log")
  done
  [ -n "$port" ] || { echo "$(basename "$0"): the server did not start" >&2; cat "$relay_log" >&2; exit 1; }
}

# stop_relay: stops the server start_relay started and waits for it.
stop_relay() {
  kill -TERM "$server"
  wait "$server" || true
  server=""
}
