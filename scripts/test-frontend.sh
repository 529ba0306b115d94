#!/usr/bin/env bash
# The front end's unit tests (vitest) and its browser tests (Debian's Chromium, headless, driven
# by playwright-core against loopback shells). Expects frontend/dist to be built.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here/frontend"
npx vitest run
# Tests against the real native sides find the programs in RYN_BUILD_DIR (default build/asan).
node --test --test-concurrency=1 browser-tests/
