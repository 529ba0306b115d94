#!/usr/bin/env bash
# The commands the README gives a fresh machine set it up before they use anything it may lack:
# each runs with every Debian package reported missing and with stand-ins for apt-get and the
# build tools, and must ask apt-get to install the project's packages before it calls any build
# tool: run.sh and package.sh only what the program needs, test.sh the tests' tools too.
# Usage: scripts/setup_first_test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
log="$fake/log"
mkdir "$fake/bin"
# Nothing is installed; apt-get notes what it is asked and stops the command at the install.
printf '#!/bin/sh\nexit 1\n' >"$fake/bin/dpkg-query"
printf '#!/bin/sh\necho "apt-get $*" >>"%s"\ncase " $* " in *" update "*) exit 0 ;; esac\nexit 1\n' "$log" >"$fake/bin/apt-get"
printf '#!/bin/sh\nexec "$@"\n' >"$fake/bin/sudo"
for tool in cmake ninja ctest npm node clang clang++ Xvfb; do
  printf '#!/bin/sh\necho "%s used" >>"%s"\nexit 1\n' "$tool" "$log" >"$fake/bin/$tool"
done
chmod +x "$fake/bin"/*
first_wanted=$(grep -v '^\s*#' "$here/.ci/packages.txt" | sed '/^\s*$/d' | head -n 1)
# The first package below the list's tests line: only the test command installs it.
test_wanted=$(sed '1,/^# ---- tests and benchmarks/d' "$here/.ci/packages.txt" | grep -v '^\s*#' | sed '/^\s*$/d' | head -n 1)

failed=0
for command in scripts/run.sh scripts/test.sh scripts/package.sh; do
  : >"$log"
  rm -rf "$fake/tmp"
  mkdir "$fake/tmp"
  (cd "$fake" && env -u DISPLAY -u RYN_PHASE_TIMES -u RYN_TEST_COUNTS TMPDIR="$fake/tmp" PATH="$fake/bin:$PATH" \
    bash "$here/$command" "$fake/out" >"$fake/output" 2>&1) || true
  # A failed set-up still ends with the phase table, and leaves no file of the run behind.
  if [ "$command" = scripts/test.sh ]; then
    if ! grep -q 'set-up (failed)' "$fake/output"; then
      echo "FAIL: bash $command printed no phase table after its set-up failed:" >&2
      sed 's/^/  /' "$fake/output" >&2
      failed=1
    fi
    if [ -n "$(ls -A "$fake/tmp")" ]; then
      echo "FAIL: bash $command left files behind after its set-up failed: $(ls -A "$fake/tmp")" >&2
      failed=1
    fi
  fi
  first=$(head -n 1 "$log")
  install=$(grep -m 1 '^apt-get .*install' "$log" || true)
  if [[ $first != "apt-get "*update ]] || ! grep -qw -- "$first_wanted" <<<"$install" || grep -q ' used$' "$log"; then
    echo "FAIL: bash $command does not set up the machine first; what it ran:" >&2
    sed 's/^/  /' "$log" >&2
    failed=1
  fi
  # It waits for the package lock another apt holds instead of failing at once.
  if ! grep -q -- '-o DPkg::Lock::Timeout=' <<<"$install"; then
    echo "FAIL: bash $command does not wait for the package lock: $install" >&2
    failed=1
  fi
  tests_too=no
  grep -qw -- "$test_wanted" <<<"$install" && tests_too=yes
  want=no
  [ "$command" = scripts/test.sh ] && want=yes
  if [ "$tests_too" != "$want" ]; then
    echo "FAIL: bash $command installs the tests' packages ($test_wanted): $tests_too, expected $want" >&2
    failed=1
  fi
done
[ "$failed" = 0 ] && echo "every command sets up the machine first"
exit "$failed"
