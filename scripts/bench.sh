#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the benchmark suite optimised and without sanitizers, runs it, runs
# the cipher figures again with libcrypto's AES-NI path masked, measures the
# figures of every missed target once more, and prints the table of ratios.
# The run stays in build-bench (JSON, the tables as markdown in latest.md,
# the plots as SVG); with RECORD=1 the tables replace those of BENCHMARKS.md
# and the plots those in bench/results/.
# BENCH_REPETITIONS (default 3) sets the repetitions; the median is used.
# The Python binding's hot calls follow, each beside the same work over raw
# ctypes, on Debian's python3, into python.json (BENCH_CPU pins them too);
# the Java binding's hot calls beside raw JNA and C, into java.json; and the
# C# binding's beside raw P/Invoke and C, into dotnet.md.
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
  cmake --build "$dir" -j "$jobs" --target serverlib_bench serverlib_cipher_bench serverlib_host_calls \
    serverlib_java_bench serverlib_dotnet_bench; } >"$log" 2>&1; then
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
# to its software AES. Our byte-shuffle and bitsliced code, the paths of CPUs
# without AES instructions, run again beside it (with the round tables for
# reference), so each ratio comes from one process.
# shellcheck disable=SC2086
run "$dir/bench-no-aesni.json" env OPENSSL_ia32cap="~0x200000200000000" $cipher \
  --benchmark_filter='^(AES_((En|De)crypt_(ECB|CBC)|Start(En|De)cryption)/(table|vperm|bitsliced)/.*block:128|OpenSSL_((En|De)crypt_(ECB|CBC)|Start(En|De)cryption)/)'

summary() {  # summary.py options...
  python3 bench/summary.py "$dir/bench.json" "$dir/bench-cipher.json" "$dir/bench-no-aesni.json" \
    --build "$dir" --repetitions "$reps" "$@"
}

# A busy machine can push a ratio under its target once; a miss counts only
# when the same figures, measured again, miss again.
summary --misses "$dir/misses.txt" >/dev/null
again=""
while read -r role filter; do
  echo "bench: measuring the figures of missed targets again ($role)"
  # shellcheck disable=SC2086
  case $role in
    main) run "$dir/again-main.json" "$bin" --benchmark_filter="$filter" ;;
    cipher) run "$dir/again-cipher.json" $cipher --benchmark_filter="$filter" ;;
    masked) run "$dir/again-masked.json" env OPENSSL_ia32cap="~0x200000200000000" $cipher \
      --benchmark_filter="$filter" ;;
  esac
  again="$again --again $role=$dir/again-$role.json"
done <"$dir/misses.txt"

record=$dir/latest.md
plots=$dir
if [ "${RECORD:-0}" = 1 ]; then
  record=BENCHMARKS.md
  plots=bench/results
fi
# shellcheck disable=SC2086
summary --markdown "$record" $again

# The plots need matplotlib, which the first python3 on the PATH may lack.
plot=python3
python3 -c 'import matplotlib' 2>/dev/null || plot=/usr/bin/python3
if "$plot" -c 'import matplotlib' 2>/dev/null; then
  "$plot" bench/plots.py cipher "$dir/bench-cipher.json" "$dir/bench-no-aesni.json" "$plots/cipher.svg"
  "$plot" bench/plots.py relay bench/results/relay-load.csv "$plots/relay.svg"
  "$plot" bench/plots.py loss bench/results/relay-loss.csv "$plots/relay-loss.svg"
  echo "bench: plots in $plots/cipher.svg, $plots/relay.svg and $plots/relay-loss.svg"
else
  echo "bench: no matplotlib, no plots (scripts/deps.sh bench installs it)"
fi

# The Python binding's hot calls, on the library just built.
# On Debian's own python3, the interpreter the targets are set for.
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
"$py" bench/python_bench.py "$dir/libserverlib.so" --json "$dir/python.json"

# The Java binding's, beside raw JNA direct mapping and C, into java.json.
# shellcheck disable=SC2086
${BENCH_CPU:+taskset -c $BENCH_CPU} java -cp "$dir/bench/serverlib-bench.jar:$dir/bindings/java/serverlib.jar:/usr/share/java/jna.jar" \
  serverlib.bench.JavaBench "$dir/libserverlib.so.1" "$dir/serverlib_host_calls" --seconds 2 --json "$dir/java.json"

# The C# binding's hot calls against raw P/Invoke of the same exports and
# C's figures, into dotnet.md. A ratio over 1.5 is reported as missed, as
# the other targets are; a bench that does not run fails.
"$dir/serverlib_host_calls" >"$dir/host-calls.txt"
status=0
# shellcheck disable=SC2086
LD_LIBRARY_PATH="$dir" ${BENCH_CPU:+taskset -c $BENCH_CPU} mono "$dir/dotnet/dotnet_bench.exe" "$dir/host-calls.txt" \
  >"$dir/dotnet.md" || status=$?
cat "$dir/dotnet.md"
case $status in
  0) ;;
  1) echo "bench: the C# binding missed its 1.5 x raw P/Invoke target (see the table)" ;;
  *) echo "bench: the C# binding's bench failed (status $status)"; exit 1 ;;
esac
