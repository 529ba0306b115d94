#!/usr/bin/env bash
# Checks every `#include "..."` and every `#include <...>` that names one of the project's files in
# src/ and platform/ against the one-way dependency rule (the compiler finds both spellings through
# `-I src`, so both are read):
#   base <- {wire, text} <- {identity, logs} <- net <- {media, rendezvous, files} <- {host, viewer, updater} <- app
# and inside app, by the same rule:
#   {audit, crash, front_end} <- settings <- hosting <- shell <- commands <- program
# a folder sees only the folders below it (not its neighbours on the same step); platform/<facility>
# sees base, itself and platform/x11 (the one way the X-backed facilities open their connection to
# the X server); src/ sees platform/ from wire upwards; nothing in src/ or platform/ sees
# testing/. Includes are spelled from the root, so each must name an existing file.
# Usage: scripts/check_deps.sh [tree]   (default: this repository). Prints each crossing; fails if any.
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)
root=${1:-$(cd "$scripts/.." && pwd)}
cd "$root"

declare -A step=([base]=0 [wire]=1 [text]=1 [identity]=2 [logs]=2 [net]=3 [media]=4 [rendezvous]=4 [files]=4
                 [host]=5 [viewer]=5 [updater]=5 [app]=6)
declare -A app_step=([audit]=0 [crash]=0 [front_end]=0 [settings]=1 [hosting]=2 [shell]=3 [commands]=4 [program]=5)
bad=0
checked=0
namespaces=0
complain() {
  echo "$1: $2" >&2
  bad=1
}

include_re='^([^:]+):([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*("([^"]+)"|<([^>]+)>)'
# The includes and the namespace blocks are read into files first: read through `< <(...)`, a
# reader that failed would go unseen and the check would pass having looked at nothing.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
grep -rnE --include='*.hpp' --include='*.cpp' --include='*.h' --include='*.c' \
  '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' src platform >"$work/includes" ||
  { echo "dependency check: no include read from src/ and platform/ under $root" >&2; exit 1; }
while IFS= read -r line; do
  [[ $line =~ $include_re ]] || continue
  file=${BASH_REMATCH[1]}
  where="$file:${BASH_REMATCH[2]}"
  if [ -n "${BASH_REMATCH[4]}" ]; then
    target=${BASH_REMATCH[4]}
  else
    # The angle form names a system header unless it is one of the project's files (a system
    # header such as <net/if.h> may share a first folder's name with ours).
    target=${BASH_REMATCH[5]}
    [[ $target == testing/* ]] || [ -f "src/$target" ] || [ -f "$target" ] || continue
  fi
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
  if [ "$top" = app ] && [ "$from" = app ]; then
    # app's own folders keep an order of their own.
    inner=${target#app/}
    inner=${inner%%/*}
    from_inner=${file#src/app/}
    from_inner=${from_inner%%/*}
    if [ -z "${app_step[$inner]+x}" ] || [ -z "${app_step[$from_inner]+x}" ]; then
      complain "$where" "$target: unknown folder of app"
      continue
    fi
    [ "$inner" = "$from_inner" ] && continue
    if [ "${app_step[$inner]}" -ge "${app_step[$from_inner]}" ]; then
      complain "$where" "app/$from_inner includes $target (app/$inner is not below app/$from_inner)"
    fi
    continue
  fi
  [ "$top" = "$from" ] && continue
  if [ "${step[$top]}" -ge "${step[$from]}" ]; then
    complain "$where" "$from includes $target ($top is not below $from)"
  fi
done < <(LC_ALL=C sort -t: -k1,1 -k2,2n "$work/includes")

# Namespaces follow folders: a file in src/a/b/ declares ryn::a::b, one in platform/<facility>/
# ryn::platform::<facility>, one in testing/ ryn::testing, a test in tests/a/b/ the namespace of the
# code it tests (or none), a benchmark ryn::bench. A folder that only holds a program's main() takes
# its parent's; `<namespace>::detail` holds what a header must show but callers must not use. A block
# that only forward-declares another folder's classes is spelled as that folder's namespace.
# Inside, only nested blocks of one name (detail, groups of constants) and anonymous ones; a nested
# block never takes the name of a folder, which would read as that folder's namespace.
# The blocks are read as the compiler reads them (scripts/namespaces.py: tokens, not lines), so a
# brace on the next line, a comment before the name, a name without ryn and a nested block are seen.
# Sets want to the namespace of the file $1 ("-": none of the product's; empty: not checked).
expected_namespace() {
  local dir=${1%/*}
  case $dir in
    testing | testing/*) want=ryn::testing ;;
    bench | bench/*) want="ryn::bench*" ;;
    tests/e2e | tests/e2e/*) want="-" ;;
    tests/platform/*) dir=${dir#tests/platform/}; want="ryn::platform::${dir%%/*}" ;;
    platform/*) dir=${dir#platform/}; want="ryn::platform::${dir%%/*}" ;;
    src/* | tests/*)
      dir=${dir#*/}
      case $dir in
        */program | */publisher | */root_helper) dir=${dir%/*} ;;
      esac
      want="ryn::${dir//\//::}" ;;
    *) want="" ;;
  esac
}
declare -A folder_name=()
while IFS= read -r name; do folder_name[$name]=1; done < <(find src platform -mindepth 1 -type d -printf '%f\n')
mapfile -d '' sources < <(find src platform testing tests bench \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' \) \
  -print0 2>/dev/null | LC_ALL=C sort -z)
if [ "${#sources[@]}" -eq 0 ]; then
  echo "dependency check: no C++ file found under $root" >&2
  exit 1
fi
if ! python3 "$scripts/namespaces.py" "${sources[@]}" >"$work/namespaces"; then
  echo "dependency check: the namespace reader (scripts/namespaces.py) failed" >&2
  exit 1
fi
if [ ! -s "$work/namespaces" ]; then
  echo "dependency check: the namespace reader found no namespace block in ${#sources[@]} files" >&2
  exit 1
fi
while IFS=$'\t' read -r file line declared content; do
  expected_namespace "$file"
  [ -z "$want" ] && continue
  namespaces=$((namespaces + 1))
  # A block that holds only other blocks is checked through them; one that only names another
  # folder's classes (a forward declaration) belongs to that folder.
  [ "$content" = code ] || continue
  if [ "$want" = "-" ]; then
    complain "$file:$line" "declares $declared (a multi-process test declares no product namespace)"
    continue
  fi
  # shellcheck disable=SC2053
  [[ $declared == $want ]] && continue
  nested=${declared#"$want::"}
  if [[ $declared == "$want::"* && $nested != *::* ]]; then
    [ -z "${folder_name[$nested]+x}" ] && continue
    complain "$file:$line" "declares $declared; its folder's namespace is $want (a nested block named $nested reads as that folder's)"
    continue
  fi
  complain "$file:$line" "declares $declared; its folder's namespace is $want"
done <"$work/namespaces"

if [ "$bad" -ne 0 ]; then
  echo "dependency check failed" >&2
  exit 1
fi
echo "dependency check: $checked includes follow the rule; $namespaces namespaces match their folders"
