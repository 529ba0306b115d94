#!/usr/bin/env bash
# The optimised programs, as people run them (build/release, Release): builds only what the
# multi-process tests need and runs those tests against them: the two-process sessions of
# tests/e2e, the native browser tests (frontend/browser-tests/native) and the file-body test,
# whose bookkeeping only an optimised build has shown to go wrong. Timing and the optimiser change
# what these see, which the sanitizer build (Debug) cannot show. Release is -O2 with a
# distribution's hardening, warnings as errors: the same build the package ships.
# Usage: scripts/test-optimised.sh [build|test]   (both when none is given; "test" builds what is
# out of date first too)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build/release"
what=${1:-all}
case $what in all|build|test) ;; *) echo "usage: $0 [build|test]" >&2; exit 2 ;; esac
. "$here/scripts/phases.sh"
trap '[ $? -eq 0 ] || phase_end failed' EXIT
phase "optimised build"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRYN_SANITIZE=OFF -DRYN_BENCH=OFF
cmake --build "$build" --target t-vano t-vano-rv t-vano-test-shell ryn_e2e_host ryn_e2e_viewer ryn_e2e_tests \
  ryn_e2e_file_tests ryn_e2e_command_tests ryn_files_tests ryn_x_picture_window ryn_x_window_shot ryn_x_window_close \
  t-vano-kurulum t-vano-guncelleyici
[ "$what" = build ] && { phase_end; exit 0; }
phase "optimised tests"
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(nproc)" \
  -R '^(TwoProcessSession|FileTransferKilledMidWay|CommandSession|FileBody)\.' | tee "$build/ctest.log"
RYN_BUILD_DIR="$build" bash "$here/scripts/test-frontend.sh" native
phase_table
