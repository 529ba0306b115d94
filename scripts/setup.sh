#!/usr/bin/env bash
# Installs the Debian packages the project needs (Debian 12, as root or through sudo), listed in
# .ci/packages.txt:
#   scripts/setup.sh       everything: building and running the program, the tests, the benchmarks
#   scripts/setup.sh run   only what building and running the program needs (scripts/run.sh); the
#                          rest follows the list's line "# ---- tests and benchmarks"
# On a fresh machine the automatic upgrades hold the package lock right after boot: apt waits for
# it (up to 20 minutes) and says so each second while it waits.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
which=${1:-all}
case $which in
  all) list=$(cat "$here/.ci/packages.txt") ;;
  run) list=$(sed '/^# ---- tests and benchmarks/q' "$here/.ci/packages.txt") ;;
  *) echo "usage: scripts/setup.sh [run]" >&2; exit 2 ;;
esac
export DEBIAN_FRONTEND=noninteractive
sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
mapfile -t pkgs < <(grep -v '^\s*#' <<<"$list" | sed '/^\s*$/d')
# One query for the whole list (one per package takes a minute on a slow machine).
declare -A installed=()
while read -r name state; do
  [ "$state" = "install ok installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${pkgs[@]}" 2>/dev/null || true)
missing=()
for p in "${pkgs[@]}"; do
  [ -n "${installed[$p]+x}" ] || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: the ${#pkgs[@]} packages are installed"
  exit 0
fi
echo "setup: installing ${#missing[@]} of ${#pkgs[@]} packages (waiting for the package lock while another apt or dpkg holds it): ${missing[*]}"
lock=(-o DPkg::Lock::Timeout=1200)
$sudo_cmd apt-get "${lock[@]}" update
$sudo_cmd apt-get "${lock[@]}" install -y --no-install-recommends "${missing[@]}"
