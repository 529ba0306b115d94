#!/usr/bin/env bash
# Runs a command with Debian 12's own Node.js (18, the one a fresh Debian 12 machine installs) first
# on PATH, whatever node the machine itself has, so that the front end's tests prove they run on it.
# Usage: scripts/with-debian-node.sh COMMAND [ARG...]
#        scripts/with-debian-node.sh --is-machine-node   (exit 0 when the node on PATH already is
#                                                         Debian's own 18, 1 when it is not)
# When the machine's node is another one, Debian's packages (nodejs, libnode108, the node-* packages
# whose modules that node loads from /usr/share/nodejs, and the libraries it links that the machine
# lacks) are fetched with apt-get download and unpacked under build/debian-node/ (once), and the
# command runs in a private mount namespace in which that /usr/share/nodejs is the unpacked one.
# Nothing is installed on the machine. It fails, saying why, when Debian's node cannot be had.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

fail() {
  echo "with-debian-node: $*" >&2
  exit 1
}

# Debian's own node: a v18 from the nodejs package of Debian's version (a Debian version carries
# "dfsg" or "deb12"; other sources' packages do not).
machine_node_is_debians() {
  local node version package
  node=$(command -v node 2>/dev/null) || return 1
  version=$("$node" --version 2>/dev/null) || return 1
  [[ $version == v18.* ]] || return 1
  package=$(dpkg-query -W -f='${Version}' nodejs 2>/dev/null) || return 1
  [[ $package == 18.* && ( $package == *dfsg* || $package == *deb12* ) ]] || return 1
  [ "$(realpath "$node")" = "$(realpath /usr/bin/node)" ]
}

if [ "${1:-}" = --is-machine-node ]; then
  machine_node_is_debians
  exit
fi
[ $# -gt 0 ] || fail "usage: $0 COMMAND [ARG...]"
if machine_node_is_debians; then
  exec "$@"
fi

# The Debian version of libnode108 (only Debian ships that package), so nodejs is taken at the same
# version even when another source offers a newer nodejs.
debian_version() {
  apt-cache madison libnode108 2>/dev/null | awk -F'|' '{gsub(/ /, "", $2); print $2; exit}'
}
version=$(debian_version)
if [ -z "$version" ] && [ "$(id -u)" -eq 0 ]; then
  echo "with-debian-node: no libnode108 in apt's lists; running apt-get update" >&2
  apt-get update -qq || true
  version=$(debian_version)
fi
[ -n "$version" ] || fail "apt knows no libnode108 (Debian 12's Node.js 18): cannot run the tests on Debian's own node (run apt-get update as root?)"

dir="$here/build/debian-node/$version"
root="$dir/root"
mkdir -p "$here/build/debian-node"
# One unpacking at a time: another run waits for it instead of reading a half-unpacked tree.
exec {lock}>"$here/build/debian-node/lock"
flock "$lock"
if [ ! -e "$dir/unpacked" ] || [ ! -s "$dir/libdir" ]; then
  rm -rf "$dir"
  mkdir -p "$dir/debs" "$root"
  # nodejs and libnode108 at that version, every node-* package they need (their modules are loaded
  # from /usr/share/nodejs), and each library package they depend on that the machine lacks.
  packages=("nodejs=$version" "libnode108=$version")
  seen=" nodejs libnode108 "
  queue=(nodejs libnode108)
  while [ "${#queue[@]}" -gt 0 ]; do
    package=${queue[0]}
    queue=("${queue[@]:1}")
    for dep in $(apt-cache depends --no-recommends --no-suggests --no-conflicts --no-breaks \
        --no-replaces --no-enhances "$package" 2>/dev/null | sed -n 's/^ *|\{0,1\}Depends: \([^<][^ ]*\)$/\1/p'); do
      case $seen in *" $dep "*) continue ;; esac
      seen="$seen$dep "
      case $dep in
        node-*) packages+=("$dep"); queue+=("$dep") ;;
        lib*) dpkg-query -W -f='${Status}' "$dep" 2>/dev/null | grep -q 'ok installed' || packages+=("$dep") ;;
      esac
    done
  done
  echo "with-debian-node: fetching Debian's Node.js $version: ${packages[*]}" >&2
  (cd "$dir/debs" && apt-get download -q "${packages[@]}" 2>&1) >"$dir/download.log" ||
    { cat "$dir/download.log" >&2; fail "apt-get download of Debian's Node.js $version failed"; }
  for deb in "$dir"/debs/*.deb; do dpkg-deb -x "$deb" "$root"; done
  # shellcheck disable=SC2015 # the failure is meant for either test failing
  [ -x "$root/usr/bin/node" ] && [ -d "$root/usr/share/nodejs" ] || fail "the unpacked packages hold no usr/bin/node or usr/share/nodejs ($root)"
  libnode=$(find "$root/usr/lib" -name 'libnode.so.*' -print -quit)
  [ -n "$libnode" ] || fail "the unpacked packages hold no libnode ($root)"
  dirname "$libnode" >"$dir/libdir"
  mkdir -p "$dir/bin"
  ln -s "$root/usr/bin/node" "$dir/bin/node"
  touch "$dir/unpacked"
fi
flock -u "$lock"

# Inside the namespace: Debian's /usr/share/nodejs where that node looks for it (bound onto the
# machine's own folder, or laid over /usr/share when the machine has none), its libraries found
# through LD_LIBRARY_PATH, and its node first on PATH. Children (node's test runner, vitest's
# workers, the browser) inherit all three.
# shellcheck disable=SC2016 # the single quotes are meant: the inner shell expands them
inside='set -e
root=$1; bin=$2; libdir=$3; shift 3
if [ -d /usr/share/nodejs ]; then
  mount --bind "$root/usr/share/nodejs" /usr/share/nodejs
else
  mount -t overlay overlay -o "lowerdir=$root/usr/share:/usr/share" /usr/share ||
    { echo "with-debian-node: cannot lay the unpacked /usr/share/nodejs over /usr/share (no overlay mount here)" >&2; exit 1; }
fi
export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export PATH="$bin:$PATH"
got=$(node --version) || { echo "with-debian-node: Debian'"'"'s node does not start" >&2; exit 1; }
case $got in v18.*) ;; *) echo "with-debian-node: the node on PATH is $got, not Debian'"'"'s 18" >&2; exit 1 ;; esac
echo "with-debian-node: Node.js $got (Debian'"'"'s own) at $(command -v node)" >&2
exec "$@"'
# As root a mount namespace of its own; otherwise one inside a user namespace of its own.
unshare_args=(--mount --propagation private)
[ "$(id -u)" -eq 0 ] || unshare_args=(--user --map-root-user "${unshare_args[@]}")
command -v unshare >/dev/null || fail "no unshare (util-linux) to run Debian's node in a namespace of its own"
exec {lock}>&-
exec unshare "${unshare_args[@]}" bash -c "$inside" with-debian-node "$root" "$dir/bin" "$(cat "$dir/libdir")" "$@"
