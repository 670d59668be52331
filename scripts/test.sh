#!/bin/sh
# Runs the suite three ways: a plain build, AddressSanitizer with
# UndefinedBehaviorSanitizer (any finding fails), and ThreadSanitizer on the
# concurrent tests (suites named *Concurrent).
set -eu
jobs=${JOBS:-$(nproc)}

build() {  # dir, sanitizer
  cmake -S . -B "$1" -DSERVERLIB_SANITIZE="$2" >/dev/null
  cmake --build "$1" -j "$jobs"
}

build build ""
ctest --test-dir build --output-on-failure -j "$jobs"
# Which cipher implementations that run checked here; the *_test.cpu.*
# tests above are the same checks as older CPUs.
build/AES_test --gtest_filter=AESDispatch.* | grep '^cipher implementations'

build build-asan address
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE plain-only

build build-tsan thread
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R Concurrent
