#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the fuzzers with clang and runs each for FUZZ_SECONDS (default 60)
# on its committed seed corpus. New inputs go to a working corpus inside
# build-fuzz, so the committed one stays small. A crash, a sanitizer finding
# or a mismatch fails that fuzzer and leaves the input in build-fuzz/artifacts;
# the others still run. Ends with "fuzz: N passed, M failed", also written to
# COUNTS_FILE, when set, as "N M 0".
set -eu
jobs=${JOBS:-$(nproc)}
seconds=${FUZZ_SECONDS:-60}
fuzzers="stream decrypt accessors"
passed=0
failed=0

counts() {
  echo "fuzz: $passed passed, $failed failed"
  [ -z "${COUNTS_FILE:-}" ] || echo "$passed $failed 0" >"$COUNTS_FILE"
}

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DSERVERLIB_FUZZ=ON -DSERVERLIB_TESTS=OFF \
  -DSERVERLIB_EXAMPLES=OFF -DSERVERLIB_BENCH=OFF >/dev/null
targets=""
for f in $fuzzers; do targets="$targets fuzz_$f"; done
# shellcheck disable=SC2086
if ! cmake --build build-fuzz -j "$jobs" --target $targets >build-fuzz/build.log 2>&1; then
  tail -n 60 build-fuzz/build.log
  echo "fuzz: the build failed; log in build-fuzz/build.log"
  failed=1
  counts
  exit 1
fi

mkdir -p build-fuzz/artifacts
for f in $fuzzers; do
  mkdir -p "build-fuzz/corpus/$f"
  log=build-fuzz/fuzz_$f.log
  echo "fuzz_$f: ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build-fuzz/fuzz_$f" -max_total_time="$seconds" -max_len=8192 -timeout=30 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$f-" \
    "build-fuzz/corpus/$f" "fuzz/corpus/$f" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz_$f FAILED; input in build-fuzz/artifacts/" >&2
    failed=$((failed + 1))
    continue
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "fuzz_$f: $execs executions"
  passed=$((passed + 1))
done
counts
[ "$failed" -eq 0 ]
