#!/usr/bin/env bash
# Sets up a fresh machine, builds an optimised tree and runs the most complete thing that runs today:
# every benchmark program, which prints its figures beside a same-run baseline.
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
