#!/bin/sh
# Builds the benchmark suite optimised and without sanitizers, runs it, runs
# the cipher figures again with libcrypto's AES-NI path masked, and prints the
# table of ratios, which also goes into BENCHMARKS.md.
# BENCH_REPETITIONS (default 3) sets the repetitions; the median is used.
# BENCH_CPU, if set, pins the cipher runs to that CPU (taskset), which
# steadies them on a shared machine.
set -eu
jobs=${JOBS:-$(nproc)}
reps=${BENCH_REPETITIONS:-3}
dir=build-bench
bin=$dir/serverlib_bench
cipher="${BENCH_CPU:+taskset -c $BENCH_CPU} $dir/serverlib_cipher_bench"

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DSERVERLIB_SANITIZE= -DSERVERLIB_BENCH=ON -DSERVERLIB_TESTS=OFF -DSERVERLIB_EXAMPLES=OFF >/dev/null
cmake --build "$dir" -j "$jobs" --target serverlib_bench serverlib_cipher_bench

run() {  # json, command...
  out=$1
  shift
  "$@" --benchmark_repetitions="$reps" --benchmark_display_aggregates_only=true \
    --benchmark_enable_random_interleaving=true \
    --benchmark_out="$out" --benchmark_out_format=json
}

run "$dir/bench.json" "$bin"
# shellcheck disable=SC2086
run "$dir/bench-cipher.json" $cipher
# Bit 57 is AES-NI, bit 33 carry-less multiply: masked, libcrypto falls back
# to its software AES. Our table code, the path of CPUs without AES
# instructions, runs again beside it, so the ratio comes from one process.
# shellcheck disable=SC2086
run "$dir/bench-no-aesni.json" env OPENSSL_ia32cap="~0x200000200000000" $cipher \
  --benchmark_filter='^(AES_(En|De)crypt_ECB/table/.*block:128|OpenSSL_(En|De)crypt_ECB/)'

python3 bench/summary.py "$dir/bench.json" "$dir/bench-cipher.json" "$dir/bench-no-aesni.json" \
  --build "$dir" --repetitions "$reps" --markdown BENCHMARKS.md
