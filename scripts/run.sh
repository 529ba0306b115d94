#!/usr/bin/env bash
# Sets up a fresh machine with the packages the program needs (scripts/setup.sh run; the test
# command installs the rest), builds what the program needs in an optimised tree and starts t-vano.
# With a display: the program's window. Without one: two private X screens, a host sharing the first
# (a window drawn for the demo on it) and a viewer window on the second connected to it over
# loopback; once the shared picture shows, a screenshot of the viewer window is written and its
# path printed (the first argument when one is given), then both end. Only the programs this needs
# are built (not the tests); the number of parallel compile jobs follows CMAKE_BUILD_PARALLEL_LEVEL
# when it is set.
# Benchmarks: scripts/bench.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build/release"
started=$SECONDS
mark=$SECONDS
step() {
  printf '[%5d s] %s (%d s)\n' "$((SECONDS - started))" "$1" "$((SECONDS - mark))"
  mark=$SECONDS
}
bash "$here/scripts/setup.sh" run
step "packages set up"
headless=1
if [ -n "${DISPLAY:-}" ] && xdotool getdisplaygeometry >/dev/null 2>&1; then headless=0; fi
targets=(t-vano)
# The headless demo's host is the program's loopback test shell, and it takes screenshots with the
# small X window-shot tool.
[ "$headless" = 1 ] && targets+=(t-vano-test-shell ryn_x_window_shot)
bash "$here/scripts/build-frontend.sh"
step "front end built"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRYN_BENCH=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}"
step "built ${targets[*]}${CMAKE_BUILD_PARALLEL_LEVEL:+ with $CMAKE_BUILD_PARALLEL_LEVEL parallel jobs}"
if [ "$headless" = 0 ]; then
  exec "$build/src/app/program/t-vano" "$@"
fi
# The screenshot's path as the user meant it, before the demo runs from the front end's folder;
# none given, the demo picks one.
shot=""
[ -n "${1:-}" ] && shot=$(realpath -m -- "$1")
cd "$here/frontend"
exec node tools/demo.mjs "$build" "$shot"
