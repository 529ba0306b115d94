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
# Every test file ends, passed or failed, within a bound whatever its page or program does: a test
# is cancelled after RYN_TEST_TIMEOUT_S seconds, a file's process exits once its tests are done even
# when something it opened is still listening, and a file still running after RYN_TEST_FILE_TIMEOUT_S
# seconds (a hook that never returns) is stopped, then killed 20 s later.
test_timeout_s=${RYN_TEST_TIMEOUT_S:-300}
file_timeout_s=${RYN_TEST_FILE_TIMEOUT_S:-1500}
run_test_files() {
  local failed=() f
  while IFS= read -r f; do
    echo "== $f"
    if ! timeout --kill-after=20 "$file_timeout_s" \
        node --test --test-force-exit --test-timeout="$((test_timeout_s * 1000))" "$f"; then
      failed+=("$f")
    fi
  done < <(find "$1" -name '*.test.mjs' | sort)
  if [ "${#failed[@]}" -gt 0 ]; then
    printf 'failed (or stopped at its time limit): %s\n' "${failed[@]}" >&2
    return 1
  fi
}
if [ "${1:-}" = native ]; then
  run_test_files browser-tests/native
  exit 0
fi
npx vitest run
run_test_files browser-tests
