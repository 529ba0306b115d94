#!/usr/bin/env bash
# The front end's unit tests (vitest) and its browser tests (Debian's Chromium, headless, driven
# by playwright-core against loopback shells). Expects frontend/dist to be built.
# The tests in browser-tests/native/ drive the real programs of a C++ build tree: RYN_BUILD_DIR
# (default build/asan). The programs they need are brought up to date there first; under CI a
# missing build tree fails. With the argument "native" only those native tests run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
export RYN_BUILD_DIR=${RYN_BUILD_DIR:-$here/build/asan}
if [ -f "$RYN_BUILD_DIR/CMakeCache.txt" ]; then
  cmake --build "$RYN_BUILD_DIR" --target t-vano-test-shell t-vano ryn_e2e_host ryn_x_picture_window ryn_x_window_shot ryn_x_window_close
elif [ "${CI:-}" = true ]; then
  echo "no C++ build tree at $RYN_BUILD_DIR for the native browser tests" >&2
  exit 1
fi
cd "$here/frontend"
if [ "${1:-}" = native ]; then
  node --test --test-concurrency=1 browser-tests/native/
  exit 0
fi
npx vitest run
node --test --test-concurrency=1 browser-tests/
