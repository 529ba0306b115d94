#!/usr/bin/env bash
# The closing line counts passed, failed and skipped tests apart (a skipped test is not a passed
# one) from what each test runner printed, and a run that ran nothing fails: a ctest run without
# tests, front end tests without a browser test file or without vitest's summary, a fuzz build
# without a target. Usage: scripts/test_counts_test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# Each case in a shell of its own, with a counts file of its own. ctest's own words, as it prints
# them (a skipped test counts among its "tests passed").
ctest_log() {
  cat <<'LOG'
Test project /x/build
1/5 Test #1: A.Ok ..........   Passed    0.01 sec
2/5 Test #2: A.NoGpu .......***Skipped   0.00 sec
3/5 Test #3: A.Bad .........***Failed    0.00 sec
4/5 Test #4: A.Off .........***Not Run (Disabled)   0.00 sec
5/5 Test #5: A.Gone ........***Not Run   0.00 sec

50% tests passed, 2 tests failed out of 4

The following tests did not run:
	  2 - A.NoGpu (Skipped)
	  4 - A.Off (Disabled)

The following tests FAILED:
	  3 - A.Bad (Failed)
	  5 - A.Gone (Not Run)
LOG
}
ctest_log >"$work/ctest.log"
printf 'Test project /x/build\n    Start 1: A.Ok\n1/1 Test #1: A.Ok ....   Passed    0.01 sec\n\n100%% tests passed, 0 tests failed out of 1\n' >"$work/one.log"
printf 'Test project /x/build\nNo tests were found!!!\n' >"$work/none.log"
# The node's name, the lint step, vitest, then two browser test files (TAP and spec reports) and
# one stopped without a summary.
cat >"$work/frontend.log" <<'LOG'
== Node.js v18.20.4 (/usr/bin/node)
== eslint
 Test Files  2 failed | 28 passed (30)
      Tests  3 failed | 316 passed | 2 skipped (321)
== browser-tests/a.test.mjs
# tests 4
# suites 0
# pass 3
# fail 0
# cancelled 1
# skipped 0
# todo 0
== browser-tests/native/b.test.mjs
ℹ tests 2
ℹ pass 1
ℹ fail 0
ℹ cancelled 0
ℹ skipped 1
ℹ todo 0
== browser-tests/webkit/c.test.mjs
LOG
# A file whose suite was skipped as a whole (a program missing), beside one that ran.
cat >"$work/suite-skipped.log" <<'LOG'
== browser-tests/native/a.test.mjs
TAP version 13
# Subtest: the real programs
ok 1 - the real programs # SKIP missing: t-vano-test-shell
  ---
  duration_ms: 0.5
  type: 'suite'
  ...
1..1
# tests 0
# suites 1
# pass 0
# fail 0
# cancelled 0
# skipped 0
# todo 0
LOG
{ cat "$work/suite-skipped.log"; printf '== browser-tests/native/b.test.mjs\n# Subtest: x\n    ok 1 - y # SKIP no gpu\n    ---\n    type: \x27test\x27\n    ...\nok 1 - x\n  ---\n  type: \x27suite\x27\n  ...\n# tests 2\n# pass 1\n# fail 0\n# skipped 1\n'; } >"$work/one-skipped.log"
printf 'Test project /x\n1/1 Test #1: A.NoGpu ...***Skipped   0.00 sec\n\n100%% tests passed, 0 tests failed out of 1\n\nThe following tests did not run:\n\t  1 - A.NoGpu (Skipped)\n' >"$work/all-skipped.log"
printf ' Test Files  1 passed (1)\n      Tests  5 passed (5)\n' >"$work/vitest-only.log"
printf '== browser-tests/a.test.mjs\n# tests 1\n# pass 1\n# fail 0\n' >"$work/no-vitest.log"
# vitest's summary as it prints it where CI is set: in colour.
printf '\033[2m Test Files \033[22m \033[1m\033[32m1 passed\033[39m\033[22m\033[90m (1)\033[39m\n\033[2m      Tests \033[22m \033[1m\033[32m5 passed\033[39m\033[22m\033[90m (5)\033[39m\n' >"$work/vitest-colour.log"
cat "$work/vitest-colour.log" "$work/no-vitest.log" >"$work/colour.log"

# what to run | its exit status | the closing line after it
cases=(
  "counts_ctest $work/ctest.log t|0|1 passed, 2 failed, 2 skipped"
  "counts_ctest $work/none.log t|1|"
  "counts_ctest $work/ctest.log t; counts_ctest $work/one.log u|0|2 passed, 2 failed, 2 skipped"
  "counts_frontend $work/frontend.log t vitest|0|320 passed, 5 failed, 3 skipped"
  "counts_frontend $work/vitest-only.log t vitest|1|"
  "counts_frontend $work/no-vitest.log t vitest|1|"
  "counts_frontend $work/no-vitest.log t|0|1 passed, 0 failed, 0 skipped"
  "counts_frontend $work/colour.log t vitest|0|6 passed, 0 failed, 0 skipped"
  "counts_ctest $work/one.log t; counts_frontend $work/frontend.log u vitest|0|321 passed, 5 failed, 3 skipped"
  "counts_ctest $work/all-skipped.log t|1|0 passed, 0 failed, 1 skipped"
  "counts_frontend $work/suite-skipped.log t|1|0 passed, 0 failed, 1 skipped"
  "counts_frontend $work/one-skipped.log t|0|1 passed, 0 failed, 2 skipped"
)
for c in "${cases[@]}"; do
  IFS='|' read -r run want_rc want_line <<<"$c"
  rc=0
  # shellcheck disable=SC2016 # the single quotes are meant: the inner shell expands them
  out=$(env -u RYN_TEST_COUNTS bash -c '. "$1/scripts/test_counts.sh"; trap counts_forget EXIT
    rc=0; eval "$2" 2>/dev/null || rc=$?; counts_line; exit $rc' sh "$here" "$run") || rc=$?
  [ "$rc" = "$want_rc" ] || fail "$run: exit $rc, expected $want_rc"
  [ -z "$want_line" ] || [ "$(tail -n 1 <<<"$out")" = "$want_line" ] ||
    fail "$run: closing line '$(tail -n 1 <<<"$out")', expected '$want_line'"
done
# The counts file is shared with the scripts a run starts and removed by the one that made it.
# shellcheck disable=SC2016 # the single quotes are meant: the inner shell expands them
left=$(env -u RYN_TEST_COUNTS TMPDIR="$work" bash -c '. "$1/scripts/test_counts.sh"; trap counts_forget EXIT
  bash -c ". \"\$1/scripts/test_counts.sh\"; counts_ctest \"\$2\" inner; counts_forget" sh "$1" "$2"; counts_line' \
  sh "$here" "$work/one.log")
[ "$left" = "1 passed, 0 failed, 0 skipped" ] || fail "a started script's counts are not in the first one's line: $left"
[ -z "$(find "$work" -name 'ryn-test-counts.*')" ] || fail "the counts file was left behind"

# A fuzz build that made no target fails instead of fuzzing nothing.
mkdir -p "$work/tree/scripts" "$work/bin"
cp "$here/scripts/fuzz.sh" "$here/scripts/phases.sh" "$work/tree/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/cmake"
chmod +x "$work/bin/cmake"
if out=$(env -u RYN_PHASE_TIMES -u RYN_TEST_COUNTS PATH="$work/bin:$PATH" bash "$work/tree/scripts/fuzz.sh" 1 2>&1); then
  fail "a fuzz build without a target passed: $out"
fi
# The tests ctest runs (script tests among them run the test scripts themselves) write nothing into
# the run's phase table or counts: a stand-in ctest that would write into both.
mkdir -p "$work/ctest-bin"
# shellcheck disable=SC2016 # the single quotes are meant: the inner shell expands them
printf '#!/bin/sh\n[ -z "$RYN_PHASE_TIMES" ] || echo "leaked phase" >>"$RYN_PHASE_TIMES"\n[ -z "$RYN_TEST_COUNTS" ] || printf "9\\t9\\t9\\tleaked\\n" >>"$RYN_TEST_COUNTS"\ncat "%s"\n' "$work/one.log" >"$work/ctest-bin/ctest"
chmod +x "$work/ctest-bin/ctest"
: >"$work/phases"
# shellcheck disable=SC2016 # the single quotes are meant: the inner shell expands them
line=$(env -u RYN_TEST_COUNTS RYN_PHASE_TIMES="$work/phases" PATH="$work/ctest-bin:$PATH" bash -c '. "$1/scripts/test_counts.sh"
  trap counts_forget EXIT; bash "$1/scripts/run_ctest.sh" "$2" "$2/ctest-out.log" t >/dev/null; counts_line' sh "$here" "$work")
[ "$line" = "1 passed, 0 failed, 0 skipped" ] || fail "a test wrote into the run's counts: $line"
[ ! -s "$work/phases" ] || fail "a test wrote into the run's phase table: $(cat "$work/phases")"
[ "$failed" = 0 ] && echo "test counts: passed, failed and skipped apart; a run of nothing fails"
exit "$failed"
