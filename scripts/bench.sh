#!/usr/bin/env bash
# Sets up a fresh machine, builds an optimised tree (Release, no sanitizers) and runs every
# benchmark program, which prints its figures beside a same-run baseline and its goal; then the
# front end's glass-to-glass latency and connect-to-first-picture through the real page and two
# native sides on loopback, and the drawing of 1080p30 pictures in the program's own window and in
# Chromium, and the program's processor use while nobody uses it. At the end every line that names
# a goal is printed again, with the machine's load, since on a shared machine the load explains much of a figure.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh"
build="$here/build/release"
bash "$here/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DRYN_SANITIZE=OFF -DRYN_BENCH=ON
log=$(mktemp)
trap 'rm -f "$log"' EXIT
echo "== load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors" | tee -a "$log"
# A benchmark that fails is named at the end; the others still run, so one run gives every figure.
failed=()
run() {
  local name=$1
  shift
  echo "== $name"
  if ! "$@" 2>&1 | tee -a "$log"; then
    failed+=("$name")
  fi
}
shopt -s nullglob
for b in "$build"/bench/*/bench_*; do
  [ -x "$b" ] || continue
  run "$(basename "$b")" "$b"
done
run "front end: glass-to-glass latency at 1080p30, connect to first picture" \
  env -C "$here/frontend" RYN_BUILD_DIR="$build" node tools/bench-latency.mjs
run "front end: pictures drawn per second, drawing time and glass-to-glass at 1080p30, in the program's window and in Chromium" \
  env -C "$here/frontend" RYN_BUILD_DIR="$build" node tools/bench-draw.mjs
run "front end: the program's processor use while idle (sharing off, on, on with the window hidden) under Xvfb" \
  env -C "$here/frontend" RYN_BUILD_DIR="$build" node tools/bench-idle.mjs
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$log"
echo "== every figure beside its goal"
grep -i -E "goal|== load" "$log" || true
if [ ${#failed[@]} -gt 0 ]; then
  printf '== failed: %s\n' "${failed[@]}"
  exit 1
fi
