#!/usr/bin/env bash
# CI's entry point (.ci/run) with its phases standing in: the README command's output stays in CI's
# log whatever kind of file the log is (here a file opened without append, as `.ci/run >log 2>&1`
# opens it) also when that command fails; a process the README command or the package test leaves
# running fails the run; the tests' passed, failed and skipped close the output, after a failure
# too. Usage: scripts/ci_run_test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
# What the fakes leave running waits on this pipe, which this script alone keeps open (fd 9): it
# lives until CI's check ends it or this script ends, never ending by itself before CI looks for it
# (a process that ends after a fixed time may be gone before a slow check on a busy machine finds it).
mkfifo "$fake/hold"
exec 9<>"$fake/hold"
export FAKE_HOLD="$fake/hold"
tree="$fake/tree"
mkdir -p "$tree/.ci" "$tree/scripts" "$tree/frontend/tools" "$fake/bin"
cp "$here/.ci/run" "$tree/.ci/"
cp "$here/scripts/phases.sh" "$here/scripts/test_counts.sh" "$here/scripts/leftover_processes.sh" "$tree/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/check_deps.sh"
# The tests: three passed and one skipped, recorded as a test script records them.
cat >"$tree/scripts/test.sh" <<'SH'
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/test_counts.sh"
counts_add 3 0 1 "tests"
counts_line
SH
# The README command: fails with a text of its own, or prints its screenshot's path; it may leave
# a process running.
cat >"$tree/scripts/run.sh" <<'SH'
echo "building"
if [ "$FAKE_RUN" = fail ]; then
  echo "run.sh's own error text, which must reach the log" >&2
  exit 3
fi
if [ "$FAKE_RUN" = leave ]; then cat "$FAKE_HOLD" </dev/null >/dev/null 2>&1 9>&- & fi
touch "$PWD/shot.png"
echo "screenshot of the viewer window: $PWD/shot.png"
SH
cat >"$tree/scripts/test-package.sh" <<'SH'
echo "package test"
if [ "$FAKE_PACKAGE" = leave ]; then cat "$FAKE_HOLD" </dev/null >/dev/null 2>&1 9>&- & fi
exit 0
SH
# The screenshot's check passes.
printf '#!/bin/sh\nexit 0\n' >"$fake/bin/node"
chmod +x "$fake/bin/node"

failed=0
# README command | package test | CI's exit status (0 or not) | text the log must hold
cases=(
  "fail|ok|1|run.sh's own error text, which must reach the log"
  "fail|ok|1|CI: bash scripts/run.sh failed"
  "ok|ok|0|screenshot of the viewer window: "
  "leave|ok|1|CI: bash scripts/run.sh left processes running"
  "ok|leave|1|CI: the package test left processes running"
)
for c in "${cases[@]}"; do
  IFS='|' read -r run package want text <<<"$c"
  log="$fake/log"
  rc=0
  (cd "$fake" && env -u RYN_PHASE_TIMES -u RYN_TEST_COUNTS -u RYN_TEST_RUN FAKE_RUN="$run" FAKE_PACKAGE="$package" \
    PATH="$fake/bin:$PATH" bash "$tree/.ci/run" >"$log" 2>&1) || rc=$?
  [ "$rc" -ne 0 ] && rc=1
  what="README command '$run', package test '$package'"
  if [ "$rc" != "$want" ]; then
    echo "FAIL: $what: CI ended $rc, expected $want" >&2
    failed=1
  fi
  if ! grep -qF -- "$text" "$log"; then
    echo "FAIL: $what: the log lacks '$text'; it holds:" >&2
    sed 's/^/  /' "$log" >&2
    failed=1
  fi
  if [ "$(tail -n 1 "$log")" != "3 passed, 0 failed, 1 skipped" ]; then
    echo "FAIL: $what: the log does not end with the tests' counts: '$(tail -n 1 "$log")'" >&2
    failed=1
  fi
  if ! grep -q 'time per phase' "$log"; then
    echo "FAIL: $what: no phase table" >&2
    failed=1
  fi
done
[ "$failed" = 0 ] && echo "CI keeps every phase's output, its processes checked, its counts last"
exit "$failed"
