#!/usr/bin/env bash
# Fails when a process started during a test run is still alive once the run is over: every
# process of the run carries the run's mark in its environment (RYN_TEST_RUN, set by the test
# script), so whatever still has it, other than the test script itself, was left behind by a test.
# Each one is listed and ended, so that the next run starts clean. A process in the middle of
# ending (a program that signalled its helpers to end and did not wait for them) is given up to 5 s
# to be gone before it counts as left.
# Usage: scripts/leftover_processes.sh <mark> <pid of the test script>
set -uo pipefail
mark=$1
script_pid=$2
scan() {
  left=()
  local env pid v vars
  for env in /proc/[0-9]*/environ; do
    pid=${env#/proc/}
    pid=${pid%/environ}
    [ "$pid" = "$$" ] || [ "$pid" = "$script_pid" ] && continue
    # Read with builtins only: no process of this script's own is ever looked at.
    { mapfile -d '' vars < "$env"; } 2>/dev/null || continue
    for v in "${vars[@]}"; do
      if [ "$v" = "RYN_TEST_RUN=$mark" ]; then
        left+=("$pid")
        break
      fi
    done
  done
}
for _ in $(seq 50); do
  scan
  [ ${#left[@]} -eq 0 ] && exit 0
  sleep 0.1
done
echo "processes left behind by the tests (${#left[@]}):" >&2
for pid in "${left[@]}"; do
  echo "  $pid (parent $(awk '/^PPid:/ {print $2}' "/proc/$pid/status" 2>/dev/null)): $(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null)" >&2
done
kill -TERM "${left[@]}" 2>/dev/null
sleep 2
kill -KILL "${left[@]}" 2>/dev/null
exit 1
