#!/bin/sh
# Builds the benchmark suite optimised and without sanitizers, runs it, runs
# the cipher figures again with libcrypto's AES-NI path masked, and prints the
# table of ratios. The run stays in build-bench (JSON, and the table as
# markdown in latest.md); with RECORD=1 the table also replaces the latest
# run in BENCHMARKS.md.
# BENCH_REPETITIONS (default 3) sets the repetitions; the median is used.
# BENCH_CPU, if set, pins the cipher runs to that CPU (taskset), which
# steadies them on a shared machine.
set -eu
jobs=${JOBS:-$(nproc)}
reps=${BENCH_REPETITIONS:-3}
dir=build-bench
bin=$dir/serverlib_bench
cipher="${BENCH_CPU:+taskset -c $BENCH_CPU} $dir/serverlib_cipher_bench"
log=$dir/bench.log

mkdir -p "$dir"
echo "bench: building and running (log: $log)"
if ! { cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DSERVERLIB_SANITIZE= -DSERVERLIB_BENCH=ON -DSERVERLIB_TESTS=OFF -DSERVERLIB_EXAMPLES=OFF &&
  cmake --build "$dir" -j "$jobs" --target serverlib_bench serverlib_cipher_bench; } >"$log" 2>&1; then
  tail -n 60 "$log"
  echo "bench: the build failed; full log in $log"
  exit 1
fi

run() {  # json, command...
  out=$1
  shift
  "$@" --benchmark_repetitions="$reps" --benchmark_display_aggregates_only=true \
    --benchmark_enable_random_interleaving=true \
    --benchmark_out="$out" --benchmark_out_format=json >>"$log" 2>&1 || {
    tail -n 40 "$log"
    echo "bench: a benchmark run failed; full log in $log"
    exit 1
  }
}

run "$dir/bench.json" "$bin"
# shellcheck disable=SC2086
run "$dir/bench-cipher.json" $cipher
# Bit 57 is AES-NI, bit 33 carry-less multiply: masked, libcrypto falls back
# to its software AES. Our bitsliced code, the path of CPUs without AES
# instructions, runs again beside it (with the round tables for reference),
# so the ratio comes from one process.
# shellcheck disable=SC2086
run "$dir/bench-no-aesni.json" env OPENSSL_ia32cap="~0x200000200000000" $cipher \
  --benchmark_filter='^(AES_((En|De)crypt_(ECB|CBC)|Start(En|De)cryption)/(table|bitsliced)/.*block:128|OpenSSL_((En|De)crypt_(ECB|CBC)|Start(En|De)cryption)/)'

record=$dir/latest.md
[ "${RECORD:-0}" != 1 ] || record=BENCHMARKS.md
python3 bench/summary.py "$dir/bench.json" "$dir/bench-cipher.json" "$dir/bench-no-aesni.json" \
  --build "$dir" --repetitions "$reps" --markdown "$record"
