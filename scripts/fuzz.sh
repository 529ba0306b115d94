#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time, as many at once as the
# machine has processors (each target's own run is one process, so each still gets its full time).
# Usage: scripts/fuzz.sh [seconds]        build, then run each target that long (default 20)
#        scripts/fuzz.sh build            build only
#        scripts/fuzz.sh run [seconds]    run (what is out of date is built first)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
what=all
case ${1:-} in build|run) what=$1; shift ;; esac
secs=${1:-20}
build="$here/build/fuzz"
. "$here/scripts/phases.sh"
trap '[ $? -eq 0 ] || phase_end failed' EXIT
phase "fuzz build (clang)"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DRYN_FUZZ=ON -DRYN_BENCH=OFF -DRYN_WERROR=ON
cmake --build "$build" --target fuzz_all
[ "$what" = build ] && { phase_end; exit 0; }
phase "fuzz runs"
shopt -s nullglob
targets=()
for f in "$build"/fuzz/*/fuzz_*; do
  [ -x "$f" ] && targets+=("$f")
done
# A build that made no target would otherwise pass having fuzzed nothing.
if [ "${#targets[@]}" -eq 0 ]; then
  echo "fuzz.sh: no fuzz target in $build/fuzz" >&2
  exit 1
fi
out=$(mktemp -d)
trap '[ $? -eq 0 ] || phase_end failed; rm -rf "$out"' EXIT
# Runs one target; what it printed goes to a file of its own, shown in order below: its last lines,
# or after a failure enough of them for the report and the input that caused it (the input is also
# kept in build/fuzz/artifacts/).
fuzz_one() {
  local f=$1 name corpus seeds rc=0
  name=$(basename "$f")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus" "$build/artifacts"
  seeds=("$here"/fuzz/*/seeds/"$name")
  "$f" -max_total_time="$secs" -max_len=300000 -rss_limit_mb=2048 -print_final_stats=0 \
    -artifact_prefix="$build/artifacts/" "$corpus" "${seeds[@]}" >"$out/$name.log" 2>&1 || rc=$?
  {
    echo "fuzzing $name for ${secs}s"
    if [ "$rc" -eq 0 ]; then tail -n 3 "$out/$name.log"; else tail -n 80 "$out/$name.log"; fi
  } >"$out/$name"
  return "$rc"
}
slots=$(nproc)
pids=()
names=()
failed=()
for f in "${targets[@]}"; do
  # A free slot first: wait for the oldest run still going.
  if [ "${#pids[@]}" -ge "$slots" ]; then
    wait "${pids[0]}" || failed+=("${names[0]}")
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
  fi
  fuzz_one "$f" &
  pids+=("$!")
  names+=("$(basename "$f")")
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || failed+=("${names[$i]}")
done
for f in "${targets[@]}"; do cat "$out/$(basename "$f")"; done
echo "fuzz targets run: ${#targets[@]}"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz targets that failed: ${failed[*]}" >&2
  exit 1
fi
phase_table
