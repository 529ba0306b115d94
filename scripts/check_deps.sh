#!/usr/bin/env bash
# Checks every `#include "..."` in src/ and platform/ against the one-way dependency rule:
#   base <- {wire, text} <- {identity, logs} <- net <- {media, rendezvous, files} <- {host, viewer, updater} <- app
# a folder sees only the folders below it (not its neighbours on the same step); platform/<facility>
# sees base, itself and platform/x11 (the one way the X-backed facilities open their connection to
# the X server); src/ sees platform/ from wire upwards; nothing in src/ or platform/ sees
# testing/. Includes are spelled from the root, so each must name an existing file.
# Usage: scripts/check_deps.sh [tree]   (default: this repository). Prints each crossing; fails if any.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

declare -A step=([base]=0 [wire]=1 [text]=1 [identity]=2 [logs]=2 [net]=3 [media]=4 [rendezvous]=4 [files]=4
                 [host]=5 [viewer]=5 [updater]=5 [app]=6)
bad=0
checked=0
complain() {
  echo "$1: $2" >&2
  bad=1
}

include_re='^([^:]+):([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)"'
while IFS= read -r line; do
  [[ $line =~ $include_re ]] || continue
  file=${BASH_REMATCH[1]}
  target=${BASH_REMATCH[3]}
  where="$file:${BASH_REMATCH[2]}"
  checked=$((checked + 1))
  top=${target%%/*}
  if [ "$top" = testing ]; then
    complain "$where" "includes test helper $target (testing/ is for tests only)"
    continue
  fi
  if [ ! -f "src/$target" ] && [ ! -f "$target" ]; then
    complain "$where" "includes \"$target\", which is not a file spelled from src/ or the root"
    continue
  fi
  if [[ $file == platform/* ]]; then
    own=${file#platform/}
    own=${own%%/*}
    [ "$top" = base ] && continue
    [[ $target == platform/$own/* ]] && continue
    [[ $target == platform/x11/* ]] && continue
    complain "$where" "platform/$own includes $target (platform uses base, itself and platform/x11 only)"
    continue
  fi
  from=${file#src/}
  from=${from%%/*}
  if [ "$top" = platform ]; then
    [ "$from" != base ] && continue
    complain "$where" "base includes $target (platform builds on base)"
    continue
  fi
  if [ -z "${step[$top]+x}" ] || [ -z "${step[$from]+x}" ]; then
    complain "$where" "$target: unknown folder"
    continue
  fi
  [ "$top" = "$from" ] && continue
  if [ "${step[$top]}" -ge "${step[$from]}" ]; then
    complain "$where" "$from includes $target ($top is not below $from)"
  fi
done < <(grep -rnE --include='*.hpp' --include='*.cpp' --include='*.h' --include='*.c' \
           '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' src platform | LC_ALL=C sort -t: -k1,1 -k2,2n)

if [ "$bad" -ne 0 ]; then
  echo "dependency check failed" >&2
  exit 1
fi
echo "dependency check: $checked includes follow the rule"
