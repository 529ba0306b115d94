#!/usr/bin/env bash
# The package test never removes a t-vano package the machine had before it: with one installed (or
# only its settings left) it refuses before it changes anything and says how to remove it; with
# none it goes on to its set-up. Runs scripts/test-package.sh from a copy whose set-up stands in,
# with stand-ins for dpkg-query, apt-get and the other tools it would change the machine with.
# Usage: scripts/package_test_guard_test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
log="$fake/log"
mkdir -p "$fake/bin" "$fake/tree/scripts"
cp "$here/scripts/test-package.sh" "$here/scripts/phases.sh" "$fake/tree/scripts/"
# The set-up notes that it ran and stops the test there.
printf '#!/bin/sh\necho "set-up" >>"%s"\nexit 1\n' "$log" >"$fake/tree/scripts/setup.sh"
# shellcheck disable=SC2016 # the single quotes are meant: the inner shell expands them
printf '#!/bin/sh\n[ "$1" = -u ] && { echo 0; exit 0; }\nexit 1\n' >"$fake/bin/id"
# dpkg-query answers with the status in FAKE_STATUS ("" : the package is unknown).
# shellcheck disable=SC2016 # the single quotes are meant: the inner shell expands them
printf '#!/bin/sh\n[ -n "$FAKE_STATUS" ] || exit 1\necho "$FAKE_STATUS"\n' >"$fake/bin/dpkg-query"
for tool in apt-get apt dpkg userdel pgrep update-ca-certificates; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\nexit 0\n' "$tool" "$log" >"$fake/bin/$tool"
done
chmod +x "$fake/bin"/* "$fake/tree/scripts/setup.sh"

if [ -e /var/lib/t-vano-paket-testi.kurulu ]; then
  echo "FAIL: /var/lib/t-vano-paket-testi.kurulu is there (a package test was cut off here): the guard cannot be seen" >&2
  exit 1
fi
failed=0
# status dpkg-query gives | refused?
cases=(
  "install ok installed 1.3.2|yes"
  "deinstall ok config-files 1.3.2|yes"
  "unknown ok not-installed |no"
  "|no"
)
for c in "${cases[@]}"; do
  IFS='|' read -r status refused <<<"$c"
  : >"$log"
  rc=0
  out=$(env -u RYN_PHASE_TIMES "FAKE_STATUS=$status" "PATH=$fake/bin:$PATH" bash "$fake/tree/scripts/test-package.sh" 2>&1) || rc=$?
  if [ "$refused" = yes ]; then
    if [ "$rc" -eq 0 ] || [ -s "$log" ] || ! grep -qF 'apt-get purge t-vano' <<<"$out"; then
      echo "FAIL: with t-vano '$status' the package test went on (exit $rc) or did not say how to remove it: $out" >&2
      sed 's/^/  ran: /' "$log" >&2
      failed=1
    fi
  elif [ "$(head -n 1 "$log")" != set-up ]; then
    echo "FAIL: with t-vano '$status' the package test did not go on to its set-up: $out" >&2
    failed=1
  fi
done
[ "$failed" = 0 ] && echo "the package test leaves an installed t-vano alone"
exit "$failed"
