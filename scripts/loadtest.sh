#!/bin/sh
# SPDX-License-Identifier: MIT
# The voice relay under load: a benchmark, not a test. Each run starts a
# fresh `voice-relay server` and runs `voice-relay bots` against it on this
# machine, then prints one table row:
#   floor  the CPU of a bare send of a relayed frame on loopback, measured
#          in this run: back to back and answered one at a time (the reader
#          wherever the scheduler puts it), then with the reader waiting in
#          epoll on another core than the sender's, as the relay's clients
#          do: back to back, and each send to it asleep; each frame to the
#          next of 1000 connections in turn, idle between their frames as a
#          relay's listeners are, readers polling; then the same frame
#          as one datagram (sock_sendTo), back to back, and to a reader in
#          epoll on another core, back to back and asleep;
#   idle   LOADTEST_IDLE clients (10000) connected for LOADTEST_SECONDS,
#          none talking: server CPU in cores, resident memory per
#          connection, and what stays once they have left;
#   talk   LOADTEST_IDLE clients of which LOADTEST_TALKERS (1000) each send
#          to 4 others every 20 ms;
#   polled the same, the bots' threads polling their sockets for 1 ms after
#          each package before they sleep: on loopback a send to a sleeping
#          reader also pays for waking it, which a server's remote clients
#          never cost it, so this run's server CPU is what compares with the
#          floor's back-to-back figures;
#   udp, udp-polled  talk and polled with the bots' voice by datagram
#          (bots --udp), the server's CPU per frame relayed that way, and
#          how many datagrams the system dropped for a full receive buffer
#          (server's or bots'), so that a loss can be told from the relay's;
#   steps  every client talking to 3 others, for LOADTEST_CLIENTS
#          ("50 200 500 1000 2000");
#   loss   scripts/netloss.sh, after the table, in a table of its own: 50
#          bots and the server in two network namespaces whose link drops
#          2% and then 5% of the packets each way.
# CPU per relayed frame is the server's processor time over the talking
# span divided by the frames it relayed; after a talk run with a floor run,
# the last lines give each talk run's figure as a multiple of each floor figure. Each row is also appended to
# LOADTEST_CSV when set (the layout of bench/results/relay-load.csv, series
# LOADTEST_SERIES; the talk row as a series of its own). Settings (environment): VOICE_RELAY (default
# build/voice-relay), LOADTEST_ARGS and LOADTEST_SERVER_ARGS (extra
# settings of each side), LOADTEST_RUNS ("floor idle talk polled udp udp-polled steps loss").
set -eu
# shellcheck source=scripts/relay_server.sh
. "$(dirname "$0")/relay_server.sh"
bin=${VOICE_RELAY:-build/voice-relay}
idle=${LOADTEST_IDLE:-10000}
talkers=${LOADTEST_TALKERS:-1000}
steps=${LOADTEST_CLIENTS:-50 200 500 1000 2000}
seconds=${LOADTEST_SECONDS:-10}
runs=${LOADTEST_RUNS:-floor idle talk polled udp udp-polled steps loss}
series=${LOADTEST_SERIES:-event-driven, $(date -u +%Y-%m-%d)}
csv=${LOADTEST_CSV:-}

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

# Datagrams the system dropped for a full receive buffer, on either side.
udp_buffer_drops() {
  awk '/^Udp:/ { if (!col) { for (i = 1; i <= NF; i++) if ($i == "RcvbufErrors") col = i } else print $col }' \
    /proc/net/snmp
}

rss_kb() {
  sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$server/status"
}

start_server() {
  # shellcheck disable=SC2086
  start_relay "$log" "$bin" server --quiet --per-address 0 ${LOADTEST_SERVER_ARGS:-}
  start_rss=$(rss_kb)
}

# bots SETTINGS...: runs them against the server, then reads the server's memory once they have gone.
bots() {
  # shellcheck disable=SC2086
  "$bin" bots --port "$port" --seconds "$seconds" --max-p99-ms 100000 --threads 8 "$@" ${LOADTEST_ARGS:-} \
    >"$out" 2>&1 || true
  sleep 1  # the server releases what the bots left
  after_rss=$(rss_kb)
  bots_report "$out"
  rate=$(awk -v r="${relayed:-0}" -v s="$seconds" 'BEGIN { printf "%.0f", r / s }')
  cores=$(awk -v c="${cpu:-0}" -v s="$seconds" 'BEGIN { printf "%.3f", c / s }')
  us=$(awk -v c="${cpu:-0}" -v r="${relayed:-0}" 'BEGIN { if (r > 0) printf "%.1f", c * 1e6 / r; else print "-" }')
}

csv_row() {  # clients series
  [ -n "$csv" ] || return 0
  awk -v series="$2" -v n="$1" -v rate="$rate" -v p50="${p50:-0}" -v p99="${p99:-0}" \
    -v cpu="${cpu:-0}" -v bots="${bots_cpu:-0}" -v r="${relayed:-0}" 'BEGIN {
      if (r == 0) exit
      printf "\"%s\",%d,%d,%s,%s,%.3f,%.3f\n", series, n, rate, p50, p99, cpu * 1e4 / r, bots * 1e4 / r
    }' >>"$csv"
}

echo "loadtest: load average $(cut -d' ' -f1-3 /proc/loadavg) at the start, on $(nproc) cores"
echo
echo "| run | clients | talking | packages/s | p50 ms | p99 ms | server cores | server µs per frame | RSS kB: start, connected, after | result |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---|---|"
for run in $runs; do
  case $run in
    floor)
      lines=$("$bin" floor)
      line=$(echo "$lines" | sed -n '/ frames of /p')
      streamed=$(echo "$line" | sed -n 's/.*CPU per send: back to back \([0-9.]*\) us.*/\1/p')
      answered=$(echo "$line" | sed -n 's/.*each answered before the next \([0-9.]*\) us.*/\1/p')
      pinned=$(echo "$line" | sed -n 's/.*on another core: back to back \([0-9.]*\) us.*/\1/p')
      asleep=$(echo "$line" | sed -n 's/.*each to it asleep \([0-9.]*\) us.*/\1/p')
      inturn=$(echo "$lines" | sed -n 's/.*connections in turn, readers polling: \([0-9.]*\) us per send.*/\1/p')
      # As many as the descriptor limit let the floor open.
      turns=$(echo "$lines" | sed -n 's/.*each to the next of \([0-9]*\) connections in turn.*/\1/p')
      line=$(echo "$lines" | sed -n '/ datagrams of /p')
      dgram=$(echo "$line" | sed -n 's/.*CPU per send: back to back \([0-9.]*\) us.*/\1/p')
      dgram_pinned=$(echo "$line" | sed -n 's/.*on another core: back to back \([0-9.]*\) us.*/\1/p')
      dgram_asleep=$(echo "$line" | sed -n 's/.*each to it asleep \([0-9.]*\) us.*/\1/p')
      echo "| floor: one send, back to back | | | | | | | $streamed | | |"
      echo "| floor: one send, answered before the next | | | | | | | $answered | | |"
      echo "| floor: one send, back to back, reader in epoll on another core | | | | | | | ${pinned:--} | | |"
      echo "| floor: one send to that reader asleep | | | | | | | ${asleep:--} | | |"
      echo "| floor: one send to each of ${turns:-?} connections in turn, readers polling | | | | | | | ${inturn:--} | | |"
      echo "| floor: one datagram (sock_sendTo), back to back | | | | | | | ${dgram:--} | | |"
      echo "| floor: one datagram, back to back, reader in epoll on another core | | | | | | | ${dgram_pinned:--} | | |"
      echo "| floor: one datagram to that reader asleep | | | | | | | ${dgram_asleep:--} | | |"
      ;;
    idle)
      start_server
      bots --clients "$idle" --talkers 0
      per=$(awk -v a="${connected_rss:-0}" -v b="$start_rss" -v n="$idle" 'BEGIN { printf "%.1f", (a - b) / n }')
      echo "| idle ($per kB per connection) | $idle | 0 | 0 | | | $cores | | $start_rss, ${connected_rss:-?}, $after_rss | $result |"
      stop_relay
      ;;
    talk | polled | udp | udp-polled)
      start_server
      case $run in
        talk) name="talk"; suffix=""; set -- ;;
        polled) name="talk, bots polling"; suffix=", bots polling"; set -- --poll-us 1000 ;;
        udp) name="talk by datagram"; suffix=", by datagram"; set -- --udp ;;
        udp-polled) name="talk by datagram, bots polling"; suffix=", by datagram, bots polling"
          set -- --udp --poll-us 1000 ;;
      esac
      drops_before=$(udp_buffer_drops)
      bots --clients "$idle" --talkers "$talkers" --fanout 4 "$@"
      talk_us="${talk_us:-} $run:$us"
      case $run in
        udp*) result="$result; $(($(udp_buffer_drops) - drops_before)) datagrams dropped by the system for full buffers" ;;
      esac
      echo "| $name | $idle | $talkers | $rate | ${p50:-?} | ${p99:-?} | $cores | $us | $start_rss, ${connected_rss:-?}, $after_rss | $result |"
      csv_row "$idle" "$series, $talkers talking$suffix"
      stop_relay
      ;;
    steps)
      for n in $steps; do
        start_server
        bots --clients "$n" --fanout 3
        echo "| all talking | $n | $n | $rate | ${p50:-?} | ${p99:-?} | $cores | $us | $start_rss, ${connected_rss:-?}, $after_rss | $result |"
        csv_row "$n" "$series"
        stop_relay
      done
      ;;
    loss) loss=1 ;;
    *) echo "loadtest: unknown run $run" >&2; exit 2 ;;
  esac
done
echo
if [ -n "${talk_us:-}" ] && [ -n "${streamed:-}" ]; then
  for t in $talk_us; do
    for f in "back to back:$streamed" "answered:$answered" "back to back to a reader on another core:${pinned:-}" \
      "to that reader asleep:${asleep:-}" "to ${turns:-?} connections in turn:${inturn:-}" \
      "datagram back to back:${dgram:-}"; do
      awk -v us="${t#*:}" -v run="${t%%:*}" -v name="${f%%:*}" -v floor="${f##*:}" 'BEGIN {
        if (floor + 0 > 0 && us + 0 > 0) printf "loadtest: %s %s us per relayed frame is %.2f times the floor %s (%s us)\n", run, us, us / floor, name, floor
      }'
    done
  done
fi
if [ -n "${loss:-}" ]; then
  echo "loadtest: the relay across a link that drops packets"
  echo
  VOICE_RELAY="$bin" "$(dirname "$0")/netloss.sh"
  echo
fi
echo "loadtest: load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
