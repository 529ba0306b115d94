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
npm run --silent typecheck
npm run --silent build
