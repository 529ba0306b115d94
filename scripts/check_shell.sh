#!/usr/bin/env bash
# Checks every script in scripts/ and CI's entry point (.ci/run) with shellcheck; any finding fails.
# A line where the script is right says so, with its reason, in a shellcheck directive.
# Usage: scripts/check_shell.sh [tree]   (default: this repository)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
command -v shellcheck >/dev/null || { echo "check_shell: no shellcheck (Debian package shellcheck; scripts/setup.sh installs it)" >&2; exit 1; }
# From the root, with the paths the scripts source their helpers by, so that it follows them.
cd "$root"
shellcheck scripts/*.sh .ci/run
echo "check_shell: $(find scripts -maxdepth 1 -name '*.sh' | wc -l) scripts and .ci/run: no finding"
