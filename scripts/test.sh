#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the suite three ways: a plain build, AddressSanitizer with
# UndefinedBehaviorSanitizer on everything not labelled plain-only (any
# finding fails), and ThreadSanitizer on the tests labelled concurrent.
#
# Each build says when it builds and when it tests; the full build and test
# output stays in make-test.log in its build folder, and ctest's JUnit report
# in make-test.xml beside it. scripts/test_counts.py reads the report: it
# prints every test that did not pass, the build's counts, and at the end
# their sum, "N passed, M failed" and ", K skipped" when a test skipped. A
# build that does not compile, or a ctest that stops before reporting,
# counts as one failure. Exits 1 if anything failed. With COUNTS_FILE set,
# the sum is also written there, as "N M K".
set -u
jobs=${JOBS:-$(nproc)}
counts=scripts/test_counts.py
dirs=""

run() {  # name, build dir, sanitizer, environment and ctest selection...
  name=$1
  dir=$2
  sanitizer=$3
  shift 3
  mkdir -p "$dir"
  dirs="$dirs $dir"
  log=$dir/make-test.log
  rm -f "$dir/make-test.xml"
  start=$(date +%s)
  echo "$name: building (log: $log)"
  if ! { cmake -S . -B "$dir" -DSERVERLIB_SANITIZE="$sanitizer" && cmake --build "$dir" -j "$jobs"; } \
    >"$log" 2>&1; then
    grep -E -B2 -A12 '(error|Error)( |:|$)' "$log" | head -n 200
    echo "$name: the build failed; full log in $log"
    python3 "$counts" build "$name" "$dir" unbuilt "$(($(date +%s) - start))"
    return
  fi
  echo "$name: running the tests"
  status=0
  # The report's path is relative to the build folder.
  env "$@" -j "$jobs" --output-on-failure --no-tests=error --output-junit make-test.xml >>"$log" 2>&1 || status=$?
  python3 "$counts" build "$name" "$dir" "$status" "$(($(date +%s) - start))"
}

run plain build "" \
  ctest --test-dir build
# Which cipher implementations ran the checks here; the *_test.cpu.* tests
# ran them again as older CPUs.
[ ! -x build/AES_test ] || build/AES_test --gtest_filter=AESDispatch.* | grep '^cipher implementations'
run asan+ubsan build-asan address \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -LE plain-only
run tsan build-tsan thread \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan -L concurrent

# shellcheck disable=SC2086
python3 "$counts" total $dirs
