# shellcheck shell=bash
# Counts the tests a run ran, by what each test runner printed, for its closing line. Sourced:
#   . "$here/scripts/test_counts.sh"
#   counts_ctest LOG WHAT       # a ctest run's output; fails when it ran no test (all skipped too)
#   counts_frontend LOG WHAT [vitest]
#                               # the front end's tests' output (vitest when "vitest" is given, then
#                               # node's test runner, one "== <file>" line before each file); fails
#                               # when a part ran nothing
#   counts_line                 # "N passed, N failed, N skipped" over every run recorded so far
# A skipped test is neither passed nor failed: ctest's own summary counts it among the passed.
# Scripts started from one that sourced this first record into the same file (RYN_TEST_COUNTS), so
# the first one's line holds their runs too; the first one removes the file when it exits
# (counts_forget, from its EXIT trap).
if [ -z "${RYN_TEST_COUNTS:-}" ]; then
  RYN_TEST_COUNTS=$(mktemp "${TMPDIR:-/tmp}/ryn-test-counts.XXXXXX")
  counts_first=yes
else
  counts_first=""
fi
export RYN_TEST_COUNTS

# counts_add PASSED FAILED SKIPPED WHAT
counts_add() {
  printf '%d\t%d\t%d\t%s\n' "$1" "$2" "$3" "$4" >>"$RYN_TEST_COUNTS"
}

counts_ctest() {
  local log=$1 what=$2 total failed skipped summary
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+$' "$log" | tail -n 1)
  if [ -z "$summary" ]; then
    echo "$what: ctest ran no test (no summary in $log)" >&2
    return 1
  fi
  failed=$(sed -E 's/^.* ([0-9]+) tests? failed out of .*$/\1/' <<<"$summary")
  total=$(sed -E 's/^.* out of ([0-9]+)$/\1/' <<<"$summary")
  skipped=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$log" || true)
  local disabled
  disabled=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Disabled\)$' "$log" || true)
  counts_add "$((total - failed - skipped))" "$failed" "$((skipped + disabled))" "$what"
  if [ "$((total - skipped))" -eq 0 ]; then
    echo "$what: ctest ran no test ($skipped skipped)" >&2
    return 1
  fi
}

counts_frontend() {
  local log=$1 what=$2 out
  # (Colours taken out first: vitest colours its summary wherever CI is set, a terminal or not.)
  # vitest's "Tests  2 failed | 318 passed | 1 skipped (321)"; node's test runner's summary of each
  # file, "# pass 3" (TAP) or "ℹ pass 3" (spec); a file that printed no summary (stopped at its
  # time limit, or it did not start) counts as one failed test. A browser test file whose suite was
  # skipped (a program or a browser missing) counts as one skipped test.
  out=$(awk '
    function file_end() { if (in_file && !summary) { failed++; silent++ } in_file = 0; summary = 0 }
    /^[[:space:]]*Tests[[:space:]]+[0-9]/ {
      vitest = 1
      n = split($0, parts, "|")
      for (i = 1; i <= n; i++) {
        if (match(parts[i], /[0-9]+ passed/)) passed += substr(parts[i], RSTART, RLENGTH - 7)
        if (match(parts[i], /[0-9]+ failed/)) failed += substr(parts[i], RSTART, RLENGTH - 7)
        if (match(parts[i], /[0-9]+ skipped/)) skipped += substr(parts[i], RSTART, RLENGTH - 8)
        if (match(parts[i], /[0-9]+ todo/)) skipped += substr(parts[i], RSTART, RLENGTH - 5)
      }
      next
    }
    # A test file is named "== <path>.test.mjs"; test-frontend.sh also names the node it runs on
    # ("== Node.js v18…") and its lint step ("== eslint"), which are not files.
    /^== .*\.test\.mjs$/ { file_end(); in_file = 1; files++; next }
    /^== / { file_end(); next }
    # A suite skipped as a whole ("ok 1 - name # SKIP why", then "type: \x27suite\x27" in its TAP
    # details) counts none of its tests in the summary: it counts here as one skipped test.
    in_file && /^ *ok [0-9]+ - .* # SKIP/ { skipped_line = 1; next }
    in_file && skipped_line && /^ *type: .suite.$/ { skipped++; skipped_line = 0; next }
    in_file && /^ *(\.\.\.|ok |not ok )/ { skipped_line = 0 }
    in_file && /^(# |ℹ )(tests|pass|fail|cancelled|skipped|todo) [0-9]+$/ {
      summary = 1
      if ($2 == "pass") passed += $3
      else if ($2 == "fail" || $2 == "cancelled") failed += $3
      else if ($2 == "skipped" || $2 == "todo") skipped += $3
      else if ($2 == "tests") tests += $3
    }
    END { file_end(); printf "%d %d %d %d %d %d\n", passed, failed, skipped, vitest, files, tests }
  ' < <(sed 's/\x1b\[[0-9;]*[A-Za-z]//g' "$log"))
  local passed failed skipped vitest files
  read -r passed failed skipped vitest files _ <<<"$out"
  counts_add "$passed" "$failed" "$skipped" "$what"
  if [ "${3:-}" = vitest ] && [ "$vitest" -eq 0 ]; then
    echo "$what: vitest printed no summary of its tests in $log" >&2
    return 1
  fi
  if [ "$files" -eq 0 ]; then
    echo "$what: no browser test file ran (no \"== <file>\" line in $log)" >&2
    return 1
  fi
  if [ "$((passed + failed))" -eq 0 ]; then
    echo "$what: the browser test files ran no test ($skipped skipped)" >&2
    return 1
  fi
}

# The closing line: every run recorded so far.
counts_line() {
  awk -F'\t' '{ p += $1; f += $2; s += $3 } END { printf "%d passed, %d failed, %d skipped\n", p, f, s }' \
    "$RYN_TEST_COUNTS" 2>/dev/null || echo "0 passed, 0 failed, 0 skipped"
}

counts_forget() {
  [ -n "$counts_first" ] && rm -f "$RYN_TEST_COUNTS"
  return 0
}
