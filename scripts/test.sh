#!/bin/sh
# Runs the suite three ways: a plain build, AddressSanitizer with
# UndefinedBehaviorSanitizer on everything not labelled plain-only (any
# finding fails), and ThreadSanitizer on the tests labelled concurrent.
#
# Each build says when it builds and when it tests, then gives its counts;
# the full build and test output stays in make-test.log in its build folder,
# and only a failure is printed in full. The last line sums the three builds:
# "N passed, M failed" and ", K skipped" when a test skipped. A build that
# does not compile counts as one failure. Exits 1 if anything failed.
set -u
jobs=${JOBS:-$(nproc)}
passed=0
failed=0
skipped=0

# Counts ctest's result lines in a log and prints the output of every test
# that did not pass (kept there by --output-on-failure). Prints the three
# counts last, on a line of their own.
report() {  # log
  awk '
    function flush() { if (block != "") printf "%s", block; block = "" }
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
      flush()
      if ($0 ~ / Passed +[0-9.]+ sec$/) { pass++; failing = 0 }
      else if ($0 ~ /\*\*\*(Skipped |Not Run \(Disabled\))/) { skip++; failing = 0 }
      else { fail++; failing = 1; block = $0 "\n" }
      next
    }
    /^ *Start +[0-9]+: / || /^[0-9]+% tests passed/ { flush(); failing = 0; next }
    failing { block = block $0 "\n" }
    END { flush(); printf "%d %d %d\n", pass, fail, skip }
  ' "$1"
}

run() {  # name, build dir, sanitizer, environment and ctest selection...
  name=$1
  dir=$2
  sanitizer=$3
  shift 3
  mkdir -p "$dir"
  log=$dir/make-test.log
  start=$(date +%s)
  echo "$name: building (log: $log)"
  if ! { cmake -S . -B "$dir" -DSERVERLIB_SANITIZE="$sanitizer" && cmake --build "$dir" -j "$jobs"; } \
    >"$log" 2>&1; then
    grep -E -B2 -A12 '(error|Error)( |:|$)' "$log" | head -n 200
    echo "$name: the build failed; full log in $log"
    failed=$((failed + 1))
    return
  fi
  echo "$name: running the tests"
  status=0
  env "$@" -j "$jobs" --output-on-failure --no-tests=error >>"$log" 2>&1 || status=$?
  set -- $(report "$log" | tee "$dir/failures.txt" | tail -n 1)
  sed '$d' "$dir/failures.txt"
  if [ "$status" -ne 0 ] && [ "$2" -eq 0 ]; then
    # ctest stopped before it could report a test, e.g. a discovery error.
    tail -n 30 "$log"
    set -- "$1" 1 "$3"
  fi
  passed=$((passed + $1))
  failed=$((failed + $2))
  skipped=$((skipped + $3))
  echo "$name: $1 passed, $2 failed, $3 skipped ($(($(date +%s) - start)) s)"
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

summary="$passed passed, $failed failed"
[ "$skipped" -eq 0 ] || summary="$summary, $skipped skipped"
echo "$summary"
[ "$failed" -eq 0 ]
