# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# Sourced by the load scripts: one voice-relay server at a time, started in
# the background and stopped with SIGTERM, and the figures of a bots' report.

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

# bots_report FILE: reads a `voice-relay bots` report into sent, received,
# relayed, lost, lost_share, p50, p99, max, cpu (the server's seconds),
# connected_rss, bots_cpu and result; a figure the report lacks is empty.
# shellcheck disable=SC2034  # the sourcing script reads them
bots_report() {
  report=$1
  sent=$(report_field 's/^  sent *\([0-9]*\) packages.*/\1/p')
  received=$(report_field 's/^  received *\([0-9]*\) packages.*/\1/p')
  relayed=$(report_field 's/^  relayed *\([0-9]*\) packages.*/\1/p')
  lost=$(report_field 's/^  lost *\([0-9]*\).*/\1/p')
  lost_share=$(report_field 's/^  lost *[0-9]* (\([0-9.]*\) %).*/\1/p')
  p50=$(report_field 's/^  latency *p50 \([0-9.]*\) ms.*/\1/p')
  p99=$(report_field 's/^  latency.*p99 \([0-9.]*\) ms  max.*/\1/p')
  max=$(report_field 's/^  latency.*max \([0-9.]*\) ms.*/\1/p')
  cpu=$(report_field 's/^  server CPU *\([0-9.]*\) s,.*/\1/p')
  connected_rss=$(report_field 's/^  server RSS *\([0-9]*\) kB with every bot connected.*/\1/p')
  bots_cpu=$(report_field 's/^  bots CPU *\([0-9.]*\) s.*/\1/p')
  result=$(report_field 's/^result: \(.*\)/\1/p')
}

report_field() {  # sed expression on the report bots_report reads
  sed -n "$1" "$report" | head -n 1
}
