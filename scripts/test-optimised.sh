#!/usr/bin/env bash
# The optimised programs, as people run them (build/release, Release): builds only what the
# multi-process tests need and runs those tests against them: the two-process sessions of
# tests/e2e, the native browser tests (frontend/browser-tests/native) and the file-body test,
# whose bookkeeping only an optimised build has shown to go wrong. Timing and the optimiser change
# what these see, which the sanitizer build (Debug) cannot show. Then it compiles the package's
# programs with a distribution's flags (-O2 and hardening, build/distro), warnings as errors.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build/release"
. "$here/scripts/phases.sh"
trap '[ $? -eq 0 ] || phase_end failed' EXIT
phase "optimised build"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRYN_SANITIZE=OFF -DRYN_BENCH=OFF
cmake --build "$build" --target t-vano t-vano-rv t-vano-test-shell ryn_e2e_host ryn_e2e_viewer ryn_e2e_tests \
  ryn_e2e_file_tests ryn_e2e_command_tests ryn_files_tests ryn_x_picture_window ryn_x_window_shot ryn_x_window_close
phase "optimised tests"
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(nproc)" \
  -R '^(TwoProcessSession|FileTransferKilledMidWay|CommandSession|FileBody)\.' | tee "$build/ctest.log"
RYN_BUILD_DIR="$build" bash "$here/scripts/test-frontend.sh" native
# The package's programs as a distribution builds them: Debian's packaging flags (-O2 -g and its
# hardening, from dpkg-buildflags) in place of the project's Release (-O3), warnings as errors. g++
# raises other false alarms at -O2 than at -O3, so a packager's build is kept warning-free here;
# compiled only (the tests above run the Release programs people run), in a tree of its own.
phase "package programs with a distribution's flags (-O2, hardening)"
distro="$here/build/distro"
# The clone's path mapping is left out: it changes no code, and keeps the compiler cache's entries
# valid for a clone in another folder.
flags=$(dpkg-buildflags --get CPPFLAGS; dpkg-buildflags --get CXXFLAGS)
# Debug information is left out too (-g0 after the packager's -g): it changes no warning and was
# two fifths of this tree's compile time.
flags="$(sed 's/-ffile-prefix-map=[^ ]*//' <<<"$flags" | tr '\n' ' ') -g0"
cmake -S "$here" -B "$distro" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" -DRYN_WERROR=ON -DRYN_SANITIZE=OFF -DRYN_BENCH=OFF >/dev/null
cmake --build "$distro" --target t-vano t-vano-rv t-vano-kurulum t-vano-guncelleyici
phase_table
