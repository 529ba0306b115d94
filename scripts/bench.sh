#!/usr/bin/env bash
# Sets up a fresh machine, builds an optimised tree and runs every benchmark program, which prints
# its figures beside a same-run baseline; then the front end's glass-to-glass latency and
# connect-to-first-picture through the real page and two native sides on loopback.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh"
build="$here/build/release"
bash "$here/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DRYN_BENCH=ON
shopt -s nullglob
for b in "$build"/bench/*/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
echo "== front end: glass-to-glass latency at 1080p30, connect to first picture"
(cd "$here/frontend" && RYN_BUILD_DIR="$build" node tools/bench-latency.mjs)
