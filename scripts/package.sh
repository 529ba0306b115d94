#!/usr/bin/env bash
# Sets up a fresh machine (scripts/setup.sh, as the README's two commands do), builds the Debian
# package T-VANO-Kurulum-<version>.deb from an optimised build of the shipped programs only, and
# prints its path.
# Usage: scripts/package.sh [build-dir] [cmake options...]
# The publisher's settings are cmake options: -DRYN_APP_VERSION=1.4.1,
# -DRYN_UPDATE_SIGNING_KEYS=<public key from t-vano-yayinla>, -DRYN_UPDATE_BASE_URL=https://...,
# -DRYN_RENDEZVOUS_SERVER=name:47625 -DRYN_RENDEZVOUS_FINGERPRINT=<64 hex digits>.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$here/build/package}
[ $# -gt 0 ] && shift
bash "$here/scripts/setup.sh" run >&2
bash "$here/scripts/build-frontend.sh" >&2
cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRYN_BENCH=OFF "$@" >&2
cmake --build "$dir" --target t-vano t-vano-rv t-vano-kurulum t-vano-guncelleyici >&2
version=$(sed -n 's/^RYN_APP_VERSION:STRING=//p' "$dir/CMakeCache.txt")
arch=$(dpkg --print-architecture)
stage="$dir/deb/t-vano"
rm -rf "$dir/deb"
DESTDIR="$stage" cmake --install "$dir" --component t-vano --prefix /usr --strip >&2
find "$stage" -type d -exec chmod 0755 {} +

# Shared-library dependencies as dpkg-shlibdeps finds them, then what runs beside the program:
# WebKitGTK decodes video only with gstreamer1.0-libav; updates go through pkexec and polkit.
mkdir -p "$dir/deb/shlibs/debian"
printf 'Source: t-vano\n\nPackage: t-vano\nArchitecture: any\n' > "$dir/deb/shlibs/debian/control"
shlibs=$(cd "$dir/deb/shlibs" && dpkg-shlibdeps -O "$stage"/usr/bin/* "$stage"/usr/libexec/t-vano/* 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "package.sh: dpkg-shlibdeps found no libraries" >&2; exit 1; }
mkdir -p "$stage/DEBIAN"
for script in postinst prerm postrm; do
  install -m 0755 "$here/packaging/debian/$script" "$stage/DEBIAN/$script"
done
# Files below /etc are the administrator's once installed: dpkg keeps their changes on upgrades.
(cd "$stage" && find etc -type f | sed 's|^|/|' | sort) > "$stage/DEBIAN/conffiles"
cat > "$stage/DEBIAN/control" <<CONTROL
Package: t-vano
Version: $version
Architecture: $arch
Maintainer: T-VANO <paket@t-vano.invalid>
Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)
Depends: $shlibs, gstreamer1.0-libav, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, pkexec, polkitd, dbus
Section: net
Priority: optional
Description: uzak masaüstü: ekran paylaşımı ve uzaktan bağlantı
 T-VANO bir monitörü paylaşır, bağlanan izleyicinin fare ve klavyesini uygular,
 paylaşılan klasör sunar; izleyici olarak adresle ya da dokuz haneli cihaz
 numarasıyla başka bilgisayara bağlanır. Bağlantı sunucusu t-vano-rv de
 pakettedir; hizmeti kurulumda etkin değildir: systemctl enable --now t-vano-rv
CONTROL
(cd "$stage" && find usr lib -type f -print0 | sort -z | xargs -0 md5sum > DEBIAN/md5sums)
out="$dir/T-VANO-Kurulum-$version.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$out" >&2
echo "$out"
