#!/usr/bin/env bash
# Runs a ctest suite as the test scripts do: its output shown and kept in a log, its passed, failed
# and skipped tests recorded for the run's closing line (scripts/test_counts.sh), and it fails when
# it ran no test. The tests run with HOME set to an empty folder of this run (and the XDG folders
# unset, so they follow HOME): a test must give what it starts (a browser engine, a window manager)
# a home of its own, and one that wrote into the home it was given fails the run.
# Usage: scripts/run_ctest.sh BUILD_DIR LOG WHAT [ctest options...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$1 log=$2 what=$3
shift 3
. "$here/scripts/test_counts.sh"
home=$(mktemp -d "${TMPDIR:-/tmp}/ryn-test-home.XXXXXX")
trap 'rm -rf "$home"; counts_forget' EXIT
rc=0
# Nor do the tests write into this run's phase table or counts: the script tests among them run
# the test scripts themselves, whose phases and counts are theirs.
env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME -u RYN_PHASE_TIMES -u RYN_TEST_COUNTS \
  HOME="$home" ctest --test-dir "$build" "$@" 2>&1 | tee "$log" || rc=$?
counts_ctest "$log" "$what" || rc=1
written=$(cd "$home" && find . -mindepth 1 | sort | head -n 20)
if [ -n "$written" ]; then
  echo "$what: tests wrote into the home folder they were given (HOME), where the user's files are:" >&2
  # shellcheck disable=SC2001 # the start of each line, which a parameter expansion cannot anchor
  sed 's|^\./|  ~/|' <<<"$written" >&2
  rc=1
fi
exit "$rc"
