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
namespaces=0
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

# Namespaces follow folders: a file in src/a/b/ declares ryn::a::b, one in platform/<facility>/
# ryn::platform::<facility>, one in testing/ ryn::testing, a test in tests/a/b/ the namespace of the
# code it tests (or none), a benchmark ryn::bench. A folder that only holds a program's main() takes
# its parent's; `<namespace>::detail` holds what a header must show but callers must not use. A block
# that only forward-declares another folder's classes is spelled as that folder's namespace.
# Inside, only unqualified nested blocks (detail, groups of constants) and anonymous ones.
expected_namespace() {
  local dir=${1%/*}
  case $dir in
    testing | testing/*) echo ryn::testing ;;
    bench | bench/*) echo "ryn::bench*" ;;
    tests/e2e | tests/e2e/*) echo "-" ;;
    tests/platform/*) dir=${dir#tests/platform/}; echo "ryn::platform::${dir%%/*}" ;;
    platform/*) dir=${dir#platform/}; echo "ryn::platform::${dir%%/*}" ;;
    src/* | tests/*)
      dir=${dir#*/}
      case $dir in
        */program | */publisher | */root_helper) dir=${dir%/*} ;;
      esac
      echo "ryn::${dir//\//::}" ;;
    *) echo "" ;;
  esac
}
ns_re='^([^:]+):([0-9]+):[[:space:]]*namespace[[:space:]]+(ryn[A-Za-z0-9_:]*)[[:space:]]*\{'
while IFS= read -r line; do
  [[ $line =~ $ns_re ]] || continue
  file=${BASH_REMATCH[1]}
  declared=${BASH_REMATCH[3]}
  want=$(expected_namespace "$file")
  [ -z "$want" ] && continue
  namespaces=$((namespaces + 1))
  # shellcheck disable=SC2053
  [[ $declared == $want || $declared == "$want::detail" ]] && continue
  # A block that only names another folder's classes (a forward declaration) belongs to that folder.
  if awk -v start="${BASH_REMATCH[2]}" '
      function fwd(t) { return t ~ /^[[:space:]]*((class|struct) [A-Za-z_0-9]+;[[:space:]]*)*$/ }
      NR == start { rest = $0; sub(/^[^{]*[{]/, "", rest); if (rest ~ /}/) { sub(/}.*/, "", rest); bad = !fwd(rest); exit } }
      NR > start && /^}/ { exit }
      NR > start && !fwd($0) { bad = 1 }
      END { exit bad }' "$file"; then
    continue
  fi
  if [ "$want" = "-" ]; then
    complain "$file:${BASH_REMATCH[2]}" "declares $declared (a multi-process test declares no product namespace)"
  else
    complain "$file:${BASH_REMATCH[2]}" "declares $declared; its folder's namespace is $want"
  fi
done < <(grep -rnE --include='*.hpp' --include='*.cpp' --include='*.h' \
           '^[[:space:]]*namespace[[:space:]]+ryn[A-Za-z0-9_:]*[[:space:]]*\{' src platform testing tests bench 2>/dev/null |
         LC_ALL=C sort -t: -k1,1 -k2,2n)

if [ "$bad" -ne 0 ]; then
  echo "dependency check failed" >&2
  exit 1
fi
echo "dependency check: $checked includes follow the rule; $namespaces namespaces match their folders"
