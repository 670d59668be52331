#!/bin/sh
# SPDX-License-Identifier: MIT
# The voice relay across a link that loses packets: a benchmark, not a test.
# Makes two network namespaces joined by a veth pair, the server in one and
# the bots in the other, and for each drop rate in LOSS_RATES ("2 5", in
# percent) has nftables in each namespace drop that share of the packets
# it sends over the pair, so each direction loses it (all but connection
# openings: a lost SYN costs a second or more of setup, and with it the
# bots' greeting and key deadlines, where the run measures voice); then for
# each transport in LOSS_TRANSPORTS ("TCP UDP") runs `voice-relay bots`
# (LOSS_CLIENTS, 50, for LOSS_SECONDS, 10; with --udp for UDP) against a
# fresh server and prints a table row: packages lost, their share beside
# the share a frame's two hops drop, p50, p99 and max latency. The link carries only traffic between the two namespaces: they
# have no other interface and no route out. Both namespaces, and the pair
# with them, are removed on every exit. Needs root, ip and nft; without
# them it says so and exits 0. Settings (environment): VOICE_RELAY (default
# build/voice-relay), LOSS_HEADER=0 leaves the table's header out,
# LOSS_CSV=FILE also appends each row there (the layout of
# bench/results/relay-loss.csv, series LOSS_SERIES, else "TCP relay, DAY"
# and "UDP relay, DAY").
set -eu
# shellcheck source=scripts/relay_server.sh
. "$(dirname "$0")/relay_server.sh"
bin=$(realpath "${VOICE_RELAY:-build/voice-relay}")
rates=${LOSS_RATES:-2 5}
clients=${LOSS_CLIENTS:-50}
seconds=${LOSS_SECONDS:-10}
csv=${LOSS_CSV:-}
transports=${LOSS_TRANSPORTS:-TCP UDP}
day=$(date -u +%Y-%m-%d)
series=${LOSS_SERIES:-}

if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null || ! command -v nft >/dev/null; then
  echo "netloss: skipped: needs root, ip (iproute2) and nft (nftables)"
  exit 0
fi

# Addresses of the benchmarking range, used on the pair alone.
server_addr=198.18.0.1
bots_addr=198.18.0.2
tag=vrl$$
server_ns=$tag-server
bots_ns=$tag-bots
log=$(mktemp)
out=$(mktemp)
server=""
bots=""
cleanup() {
  for pid in $server $bots; do kill -KILL "$pid" 2>/dev/null || true; done
  ip netns del "$server_ns" 2>/dev/null || true
  ip netns del "$bots_ns" 2>/dev/null || true
  rm -f "$log" "$out"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

in_ns() {  # namespace command...
  ns=$1
  shift
  ip netns exec "$ns" "$@"
}

make_link() {
  ip netns add "$server_ns"
  ip netns add "$bots_ns"
  ip link add "${tag}s" netns "$server_ns" type veth peer name "${tag}b" netns "$bots_ns"
  for side in "$server_ns ${tag}s $server_addr" "$bots_ns ${tag}b $bots_addr"; do
    # shellcheck disable=SC2086
    set -- $side
    in_ns "$1" ip link set lo up
    in_ns "$1" ip addr add "$3/30" dev "$2"
    in_ns "$1" ip link set "$2" up
  done
}

# drop RATE: each namespace drops RATE percent (to a hundredth) of what it sends over the pair,
# SYNs aside.
set_drop() {
  share=$(awk -v r="$1" 'BEGIN { printf "%d", r * 100 + 0.5 }')
  for side in "$server_ns ${tag}s" "$bots_ns ${tag}b"; do
    # shellcheck disable=SC2086
    set -- $side
    in_ns "$1" nft -f - <<EOF
table inet netloss
delete table inet netloss
table inet netloss {
  chain out {
    type filter hook output priority 0; policy accept;
    oifname "$2" tcp flags & syn == syn accept
    oifname "$2" numgen random mod 10000 < $share counter drop
    oifname "$2" counter
  }
}
EOF
  done
}

start_server() {
  start_relay "$log" ip netns exec "$server_ns" "$bin" server --host "$server_addr" --quiet --per-address 0
}

# share NAMESPACE: the share of the packets it sent over the pair that were dropped, as counted there.
share() {
  in_ns "$1" nft list table inet netloss | sed -n 's/.* packets \([0-9]*\) bytes.*/\1/p' | tr '\n' ' ' |
    awk '{ if ($1 + $2 > 0) printf "%.2f", 100 * $1 / ($1 + $2); else print "-" }'
}

VOICE_RELAY_KEY=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
export VOICE_RELAY_KEY
make_link
if [ "${LOSS_HEADER:-1}" != 0 ]; then
  echo "| drop each way | dropped: to server / to bots | two hops drop | transport | clients | sent | received | lost | p50 ms | p99 ms | max ms | result |"
  echo "|---:|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---|"
fi
# run RATE TRANSPORT: one run of the bots against a fresh server, and its row.
run() {
  rate=$1
  transport=$2
  udp=""
  [ "$transport" = UDP ] && udp=--udp
  start_server
  # shellcheck disable=SC2086
  ip netns exec "$bots_ns" "$bin" bots --host "$server_addr" --port "$port" --clients "$clients" \
    --seconds "$seconds" --max-p99-ms 100000 $udp >"$out" 2>&1 &
  bots=$!
  wait "$bots" || true
  bots=""
  stop_relay
  to_server=$(share "$bots_ns")
  to_bots=$(share "$server_ns")
  bots_report "$out"
  # A frame crosses two hops, each dropping its share.
  hops=$(awk -v a="$to_server" -v b="$to_bots" 'BEGIN { printf "%.2f", 100 * (1 - (1 - a / 100) * (1 - b / 100)) }')
  [ -n "$result" ] || result="no result: $(tail -n 1 "$out")"
  case $result in
    passed*) ;;
    *)
      sed -n 's/^voice-relay server closures: /netloss: the server closed clients: /p' "$log" >&2
      grep '^voice-relay bots: ' "$out" | sed 's/^/netloss: /' >&2
      ;;
  esac
  echo "| $rate% | $to_server% / $to_bots% | $hops% | $transport | $clients | ${sent:-?} | ${received:-?} | ${lost:-?} (${lost_share:-?}%) | ${p50:-?} | ${p99:-?} | ${max:-?} | $result |"
  if [ -n "$csv" ] && [ "${sent:-0}" -gt 0 ]; then
    echo "\"${series:-$transport relay, $day}\",$rate,$to_server,$to_bots,$transport,$clients,$sent,$received,$lost,$p50,$p99,$max" >>"$csv"
  fi
}

for rate in $rates; do
  for transport in $transports; do
    # The rules' counters start again for each run.
    set_drop "$rate"
    run "$rate" "$transport"
  done
done
