#!/usr/bin/env bash
# Sets up a fresh machine, checks the shell scripts (scripts/check_shell.sh), builds with
# AddressSanitizer and UndefinedBehaviorSanitizer (clang), runs every test (the front end's too),
# then every test again against the optimised programs (scripts/test-optimised.sh), then builds
# the fuzz targets with clang and gives each a short bounded run. It fails when any process a test started is still alive at its end, when a test
# wrote into the home folder, and when a phase ran nothing. Each phase's time is printed at the
# end, and last the tests' counts over every test runner: "N passed, N failed, N skipped".
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/phases.sh"
. "$here/scripts/test_counts.sh"
background=""
background_log="$here/build/background-builds.log"
# Every process of a build still running in the background (the run failed before it ended).
stop_background() {
  [ -n "$background" ] || return 0
  local tree=("$background") i=0 child
  while [ "$i" -lt "${#tree[@]}" ]; do
    for child in $(ps -o pid= --ppid "${tree[$i]}" 2>/dev/null); do tree+=("$child"); done
    i=$((i + 1))
  done
  # (errexit holds in the trap too: a killed build's status must not end it before the checks below.)
  kill -TERM "${tree[@]}" 2>/dev/null || true
  wait "$background" 2>/dev/null || true
  background=""
}
# The mark this run gives its processes, once it has set it. A mark inherited from a run that
# started this one (a script test runs this script) is not this run's: checking for it would end
# every process of that outer run.
run_mark=""
# Set before anything else runs: a failed set-up too ends with the phase table and the counts.
trap 'rc=$?; [ $rc -eq 0 ] || phase_end failed; stop_background
  [ -z "$run_mark" ] || bash "$here/scripts/leftover_processes.sh" "$run_mark" $$ || rc=1
  [ $rc -eq 0 ] || { phase_table; counts_line; }; counts_forget; exit $rc' EXIT
phase "set-up"
bash "$here/scripts/setup.sh"
# Every process started from here on carries this mark; none may outlive the run. (Not the
# set-up's: a package's service it starts is the machine's.)
run_mark="run-$$-$(date +%s%N)"
export RYN_TEST_RUN=$run_mark
phase "shell check"
bash "$here/scripts/check_shell.sh"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
build="$here/build/asan"
phase "sanitizer build (front end included)"
# clang: with the sanitizers it compiles this tree in half the processor time g++ 12 takes (1,900
# against 3,800 CPU-seconds), a quarter of an hour of CI on two cores, and its UBSan sees more (a
# misaligned reference g++'s let pass). The programs people run, and the tests run again against
# them, stay g++'s (the optimised tree below); both compilers' warnings are errors.
bash "$here/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Debug -DRYN_SANITIZE=ON -DRYN_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
# The tests below leave the processor idle a quarter of the time (they wait on time-outs, on other
# processes, on the browser). The optimised and the fuzz trees are built meanwhile, at the lowest
# priority, so that they take mostly what the tests leave. They still share caches and memory with
# the tests: on two cores the sanitizer tests took a minute longer (14 minutes), on eight the
# browser tests half as long again while the builds ran beside them; the whole run is shorter on
# both. Their phases are not in the table (they overlap the tests'); the time left after the tests is.
# The optimised tree comes first: its tests start as soon as it is built, and the fuzz build goes
# on beside them (they too leave the processor idle much of the time); a file says when it is done.
mkdir -p "$(dirname "$background_log")"
optimised_built="$here/build/background-optimised-built"
rm -f "$optimised_built"
# shellcheck disable=SC2016 # the single quotes are meant: the inner shell expands them
RYN_PHASE_TIMES=/dev/null chrt --idle 0 nice -n 19 bash -c 'started=$SECONDS
  bash "$1/scripts/test-optimised.sh" build && echo "optimised tree built in $((SECONDS - started)) s" && touch "$2" &&
    bash "$1/scripts/fuzz.sh" build
  rc=$?; echo "built at the lowest priority beside the tests in $((SECONDS - started)) s (exit $rc)"; exit $rc' \
  background-builds "$here" "$optimised_built" >"$background_log" 2>&1 &
background=$!
# Waits for the background builds to end, or with "optimised" only until the optimised tree is
# built; a failed build ends the run with its output.
# Sets the scheduling (class and niceness) of the background builds' every process: "normal" while
# the run waits for them (on a machine other work keeps busy, the idle class would get next to nothing, and the run
# would wait for ever), "idle" again once the tests go on beside them. A process that ended
# meanwhile is passed over.
background_priority() {
  [ -n "$background" ] || return 0
  local tree=("$background") i=0 child pid
  while [ "$i" -lt "${#tree[@]}" ]; do
    for child in $(ps -o pid= --ppid "${tree[$i]}" 2>/dev/null); do tree+=("$child"); done
    i=$((i + 1))
  done
  for pid in "${tree[@]}"; do
    if [ "$1" = normal ]; then
      chrt --other -p 0 "$pid" >/dev/null 2>&1 || true
      renice -n 0 -p "$pid" >/dev/null 2>&1 || true
    else
      chrt --idle -p 0 "$pid" >/dev/null 2>&1 || true
      renice -n 19 -p "$pid" >/dev/null 2>&1 || true
    fi
  done
}
wait_background() {
  background_priority normal
  if [ "${1:-}" = optimised ]; then
    while [ ! -e "$optimised_built" ] && kill -0 "$background" 2>/dev/null; do sleep 1; done
    if [ -e "$optimised_built" ]; then
      background_priority idle
      return 0
    fi
  fi
  if ! wait "$background" || [ ! -e "$optimised_built" ]; then
    background=""
    tail -n 100 "$background_log"
    echo "the optimised or the fuzz build failed; its whole output: $background_log" >&2
    exit 1
  fi
  background=""
  tail -n 1 "$background_log"
}
phase "front end tests"
# Its output is kept to count its tests (vitest's, then each browser test file's). The browsers
# and programs these tests start get a home folder of their own.
rc=0
RYN_BUILD_DIR="$build" bash "$here/scripts/private_home.sh" bash "$here/scripts/test-frontend.sh" 2>&1 |
  tee "$build/frontend-tests.log" || rc=$?
counts_frontend "$build/frontend-tests.log" "front end tests" vitest || rc=1
[ "$rc" -eq 0 ] || exit "$rc"
phase "sanitizer tests"
bash "$here/scripts/run_ctest.sh" "$build" "$build/ctest.log" "sanitizer tests" --output-on-failure -j "$(nproc)"
phase "optimised build (what the tests left over)"
wait_background optimised
phase_end
bash "$here/scripts/test-optimised.sh" test
phase "fuzz build (what the optimised tests left over)"
wait_background
phase_end
bash "$here/scripts/fuzz.sh" run 20
phase_table
# Every test runner's tests, summed, close the output: passed, failed and skipped.
counts_line
