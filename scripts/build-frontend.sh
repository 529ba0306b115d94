#!/usr/bin/env bash
# Installs the front end's npm packages exactly as locked and builds frontend/dist, which the
# program embeds. Node and npm come from the machine; Debian's own are installed when missing.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if ! command -v npm >/dev/null 2>&1; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends nodejs npm
fi
cd "$here/frontend"
# npm leaves its own copy of the lock file in node_modules; an older copy means a stale install.
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
# The type check gives the same answer for the same sources and packages; several scripts build
# the front end on their way (the test run builds it four times), so it runs again only when what
# it reads changed since it last passed.
checked=node_modules/.ryn-typecheck-passed
sources=$(find src tests tsconfig.json package-lock.json -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum)
if [ ! -f "$checked" ] || [ "$(cat "$checked")" != "$sources" ]; then
  npm run --silent typecheck
  echo "$sources" >"$checked"
fi
npm run --silent build
