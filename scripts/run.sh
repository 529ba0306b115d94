#!/usr/bin/env bash
# Sets up a fresh machine, builds an optimised tree and starts t-vano. With a display: the program's
# window. Without one: a private X screen, a host sharing it and a viewer window connected to it
# over loopback; a screenshot of the viewer window is written and its path printed, then both end.
# Benchmarks: scripts/bench.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh"
build="$here/build/release"
bash "$here/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DRYN_BENCH=OFF
if [ -n "${DISPLAY:-}" ] && xdotool getdisplaygeometry >/dev/null 2>&1; then
  exec "$build/src/app/program/t-vano" "$@"
fi
cd "$here/frontend"
exec node tools/demo.mjs "$build" "${1:-}"
