#!/usr/bin/env bash
# The optimised programs, as people run them (build/release, Release): builds every program,
# test and benchmark there and runs the whole test suite against them, the two-process sessions of tests/e2e
# and the file-body test (whose bookkeeping only an optimised build has shown to go wrong)
# included, then the native browser tests (frontend/browser-tests/native). Timing and the
# optimiser change what the tests see, which the sanitizer build (Debug) cannot show: a race a
# sanitizer's slowness hides, a test that waits too little for an optimised program. Release is
# -O2 with a distribution's hardening, warnings as errors: the same build the package ships.
# Usage: scripts/test-optimised.sh [build|test]   (both when none is given; "test" builds what is
# out of date first too)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build/release"
what=${1:-all}
case $what in all|build|test) ;; *) echo "usage: $0 [build|test]" >&2; exit 2 ;; esac
. "$here/scripts/phases.sh"
. "$here/scripts/test_counts.sh"
trap 'rc=$?; [ $rc -eq 0 ] || phase_end failed; counts_forget; exit $rc' EXIT
phase "optimised build"
# The benchmarks are built here too (not run: scripts/bench.sh runs them on a quiet machine). No
# other tree builds them, and one that no longer compiled would be found only by someone measuring.
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRYN_SANITIZE=OFF -DRYN_BENCH=ON
cmake --build "$build"
[ "$what" = build ] && { phase_end; exit 0; }
phase "optimised tests"
bash "$here/scripts/run_ctest.sh" "$build" "$build/ctest.log" "optimised tests" --output-on-failure --no-tests=error \
  -j "$(nproc)"
rc=0
RYN_BUILD_DIR="$build" bash "$here/scripts/private_home.sh" bash "$here/scripts/test-frontend.sh" native 2>&1 |
  tee "$build/frontend-native-tests.log" || rc=$?
counts_frontend "$build/frontend-native-tests.log" "native browser tests (optimised)" || rc=1
[ "$rc" -eq 0 ] || exit "$rc"
phase_table
[ -z "$counts_first" ] || counts_line
