#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time. Usage: scripts/fuzz.sh [seconds]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-20}
build="$here/build/fuzz"
. "$here/scripts/phases.sh"
trap '[ $? -eq 0 ] || phase_end failed' EXIT
phase "fuzz build (clang)"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DRYN_FUZZ=ON -DRYN_BENCH=OFF -DRYN_WERROR=ON
cmake --build "$build" --target fuzz_all
phase "fuzz runs"
shopt -s nullglob
ran=0
for f in "$build"/fuzz/*/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  seeds=("$here"/fuzz/*/seeds/"$name")
  echo "fuzzing $name for ${secs}s"
  "$f" -max_total_time="$secs" -max_len=300000 -rss_limit_mb=2048 -print_final_stats=0 "$corpus" "${seeds[@]}" 2>&1 | tail -n 3
  ran=$((ran+1))
done
echo "fuzz targets run: $ran"
phase_table
