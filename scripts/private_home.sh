#!/usr/bin/env bash
# Runs a command with a home folder of its own, removed when it ends: HOME set to a fresh temporary
# folder and the XDG folders unset, so that they follow it. The front end's tests start browsers
# (Chromium, WebKit) and the program, which keep their caches, crash reports and storage in the
# home folder; run so, nothing of theirs lands in the user's.
# Usage: scripts/private_home.sh COMMAND [ARGS...]
set -uo pipefail
home=$(mktemp -d "${TMPDIR:-/tmp}/ryn-home.XXXXXX") || exit 1
trap 'rm -rf "$home"' EXIT
env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME HOME="$home" "$@"
