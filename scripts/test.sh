#!/usr/bin/env bash
# Sets up a fresh machine, builds with AddressSanitizer and UndefinedBehaviorSanitizer, runs every
# test (the front end's too), then the multi-process tests against the optimised programs
# (scripts/test-optimised.sh), then builds the fuzz targets with clang and gives each a short
# bounded run. It fails when any process a test started is still alive at its end. Each phase's
# time is printed at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/phases.sh"
phase "set-up"
bash "$here/scripts/setup.sh"
# Every process started from here on carries this mark; none may outlive the run.
export RYN_TEST_RUN="run-$$-$(date +%s%N)"
trap 'rc=$?; [ $rc -eq 0 ] || phase_end failed; bash "$here/scripts/leftover_processes.sh" "$RYN_TEST_RUN" $$ || rc=1
  [ $rc -eq 0 ] || phase_table; exit $rc' EXIT
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
build="$here/build/asan"
phase "sanitizer build (front end included)"
# Debug: g++ 12 at -O2 sometimes allocates a coroutine frame with the global operator new but
# frees it through the promise's own operator delete, which the sanitizer rightly flags as a mismatch.
# Libraries compile four files to a unit here, as test programs do everywhere: this tree only runs
# tests, and it is the longest build of the run.
bash "$here/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Debug -DRYN_SANITIZE=ON -DRYN_BENCH=OFF -DRYN_LIBRARY_UNITY_BATCH=4
phase "front end tests"
RYN_BUILD_DIR="$build" bash "$here/scripts/test-frontend.sh"
phase "sanitizer tests"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" | tee "$build/ctest.log"
phase_end
bash "$here/scripts/test-optimised.sh"
bash "$here/scripts/fuzz.sh" 20
phase_table
# The test runner's own summary closes the output.
grep -E 'tests passed|tests failed' "$build/ctest.log" | tail -n 1
