#!/usr/bin/env bash
# The front end's unit tests (vitest) and its browser tests (Debian's Chromium, headless, driven
# by playwright-core against loopback shells). Expects frontend/dist to be built.
# The tests in browser-tests/native/ drive the real programs of a C++ build tree: RYN_BUILD_DIR
# (default build/asan). The programs they need are brought up to date there first; under CI a
# missing build tree fails. With the argument "native" only those native tests run; with "page"
# the front end's type check and build, then the unit tests and the browser tests that need no C++
# build tree.
# Two Node.js run them: the machine's (node on PATH) and Debian 12's own 18, the one a fresh
# Debian 12 machine installs (scripts/with-debian-node.sh, which fails when it cannot be had).
# The lint (ESLint, frontend/.eslintrc.cjs) runs before the unit tests on each node; any finding,
# or a disable comment that silences nothing, fails the run.
# With no argument, everything runs on the machine's node, then the unit tests and the browser
# tests outside native/ on Debian's; "native" runs on Debian's (the run with no argument has
# driven the native tests on the machine's). When the machine's node is Debian's own, each runs
# once. RYN_FRONTEND_NODE=machine or =debian runs on that one only.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
export RYN_BUILD_DIR=${RYN_BUILD_DIR:-$here/build/asan}
what=${1:-all}
case $what in all|native|page) ;; *) echo "usage: $0 [native|page]" >&2; exit 2 ;; esac
nodes=${RYN_FRONTEND_NODE:-}
if [ -z "$nodes" ]; then
  if bash "$here/scripts/with-debian-node.sh" --is-machine-node; then
    nodes=machine
  elif [ "$what" = all ]; then
    nodes="machine debian"
  else
    nodes=debian
  fi
fi
case $nodes in machine|debian|"machine debian") ;; *) echo "RYN_FRONTEND_NODE is machine or debian, not '$nodes'" >&2; exit 2 ;; esac
# On Debian's node: this script again, inside its namespace, on the node found there.
if [ "$nodes" = debian ]; then
  exec bash "$here/scripts/with-debian-node.sh" env RYN_FRONTEND_NODE=machine bash "$here/scripts/test-frontend.sh" "$what"
fi
if [ "$what" != page ]; then
  if [ -f "$RYN_BUILD_DIR/CMakeCache.txt" ]; then
    cmake --build "$RYN_BUILD_DIR" --target t-vano-test-shell t-vano ryn_e2e_host ryn_x_picture_window ryn_x_window_shot ryn_x_window_close
  elif [ "${CI:-}" = true ]; then
    echo "no C++ build tree at $RYN_BUILD_DIR for the native browser tests" >&2
    exit 1
  fi
fi
cd "$here/frontend"
echo "== Node.js $(node --version) ($(command -v node))"
# Every test file ends, passed or failed, within a bound whatever its page or program does: a test
# or hook is cancelled after RYN_TEST_TIMEOUT_S seconds and a file's process that its tests left
# held open is ended (both kept by the files themselves, browser-tests/bounded-test.mjs, so they
# hold on Node.js 18 too), and a file still running after RYN_TEST_FILE_TIMEOUT_S seconds (a
# hook that never returns) is stopped, then killed 20 s later.
export RYN_TEST_TIMEOUT_S=${RYN_TEST_TIMEOUT_S:-300}
file_timeout_s=${RYN_TEST_FILE_TIMEOUT_S:-1500}
run_test_files() {
  local failed=() f
  while IFS= read -r f; do
    echo "== $f"
    if ! timeout --kill-after=20 "$file_timeout_s" node --test "$f"; then
      failed+=("$f")
    fi
  done < <(find "$@" -name '*.test.mjs' -print | sort)
  if [ "${#failed[@]}" -gt 0 ]; then
    printf 'failed (or stopped at its time limit): %s\n' "${failed[@]}" >&2
    return 1
  fi
}
lint() {
  echo "== eslint"
  node node_modules/eslint/bin/eslint.js --max-warnings 0 --report-unused-disable-directives --ext .ts,.tsx src tests
}
case $what in
  native) run_test_files browser-tests/native ;;
  page)
    # The front end builds on this node too: its type check, then the bundle (which rewrites no
    # file of dist/ whose bytes are the same, so a build reading dist/ meanwhile sees no change).
    node node_modules/typescript/bin/tsc --noEmit -p .
    built=$(node build.mjs 2>&1) || { echo "$built" >&2; exit 1; }
    lint
    node_modules/.bin/vitest run
    run_test_files browser-tests -path browser-tests/native -prune -o
    ;;
  all)
    lint
    node_modules/.bin/vitest run
    run_test_files browser-tests
    ;;
esac
# The same once more on Debian's node, without the native tests (the optimised tree's run drives those).
if [ "$nodes" = "machine debian" ] && [ "$what" = all ]; then
  bash "$here/scripts/with-debian-node.sh" env RYN_FRONTEND_NODE=machine bash "$here/scripts/test-frontend.sh" page
fi
