#!/usr/bin/env bash
# The Debian package on this machine, as root (a CI machine of its own): builds the package of two
# versions signed with a key made for this run, then
#   1. installs version A with apt-get, checks its files and programs, its copyright file, and the
#      rendezvous server's service (installed, not enabled; enabled, it starts with the options of
#      /etc/default/t-vano-rv, makes its key in its state folder and prints its fingerprint; under
#      systemd through systemctl and the journal, on a machine without systemd as the unit's own
#      command line under the unit's user, folder and environment file), purges it and checks that
#      nothing is left, the service's key and links included;
#   2. installs A again and updates it as a user would: the program (the test shell of A, run as a
#      user made for the test, sharing a private X screen) checks the loopback HTTPS update server,
#      refuses an unsigned manifest and a tampered package, downloads B, and update_install runs
#      the installed relauncher, pkexec and the root helper, which installs B; the installed
#      program B is started again as the user and resumes sharing;
#   3. purges the package and checks again that nothing is left.
# It changes /usr, /etc/hosts, the trusted certificates and the users while it runs; everything is
# put back at its end, also after a failure, and a run left half-way is cleaned up first, so it can
# run any number of times. A t-vano package the machine already had (installed, or its settings
# left) could not be put back: the test refuses to run and says how to remove it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "test-package.sh: root gerekir" >&2
  exit 1
fi
marker="t-vano-paket-testi"
# The test changes the whole machine (its packages, users, /etc): a second run started beside it
# (two checkouts on one machine) waits for the first to end instead of purging its package.
mkdir -p /run/lock
exec 9>"/run/lock/$marker.lock"
if ! flock -n 9; then
  echo "test-package.sh: başka bir paket testi sürüyor; bitmesi bekleniyor" >&2
  flock 9
fi
# What runs in the background gets no copy of the lock (9>&-): one left running after the test
# would hold it, and the next run would wait for it for ever.
# While the test's own package is installed this file says so; a package installed without it is
# the machine's own, which the test would purge and could not put back: it refuses to run instead.
own_install=/var/lib/$marker.kurulu
status=$(dpkg-query -W -f='${Status} ${Version}' t-vano 2>/dev/null || true)
if [ -n "$status" ] && [[ $status != *" not-installed "* ]] && [ ! -e "$own_install" ]; then
  echo "test-package.sh: bu makinede t-vano paketi kurulu ($status); test onu kaldırırdı." >&2
  echo "Önce kaldırın (ayarları ile): apt-get purge t-vano" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
. "$here/scripts/phases.sh"
phase "package test: set-up"
bash "$here/scripts/setup.sh"

version_a=1.4.0
version_b=1.4.1
server_name=guncelleme.t-vano.test
server_port=47691
base_url="https://$server_name:$server_port/tvano"
user=tvano-test
rule=/etc/polkit-1/rules.d/00-$marker.rules
ca_file=/usr/local/share/ca-certificates/$marker.crt
shipped=(/usr/bin/t-vano /usr/bin/t-vano-rv /usr/libexec/t-vano/t-vano-kurulum /usr/libexec/t-vano/t-vano-guncelleyici
  /usr/share/applications/t-vano.desktop /usr/share/icons/hicolor/scalable/apps/t-vano.svg
  /usr/share/polkit-1/actions/tr.t-vano.kurulum.policy /usr/share/doc/t-vano/copyright
  /lib/systemd/system/t-vano-rv.service /etc/default/t-vano-rv)
rv_unit=/lib/systemd/system/t-vano-rv.service
rv_state=(/var/lib/t-vano-rv /var/lib/private/t-vano-rv /etc/systemd/system/multi-user.target.wants/t-vano-rv.service)

step() { echo "== $*"; }
# Running, and not just a child that has ended and is not yet reaped.
alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $state != Z* ]]
}
fail() {
  echo "test-package.sh: HATA: $*" >&2
  exit 1
}

started_pids=()
work=""
bus_started=""
cleanup() {
  set +e
  for pid in "${started_pids[@]}"; do kill "$pid" 2>/dev/null; done
  if id "$user" >/dev/null 2>&1; then
    # Every process of the user made for this test is the test's own.
    for pid in $(pgrep -u "$user"); do kill "$pid" 2>/dev/null; done
    sleep 1
    for pid in $(pgrep -u "$user"); do kill -9 "$pid" 2>/dev/null; done
    userdel -r "$user" >/dev/null 2>&1
  fi
  for pid in "${started_pids[@]}"; do wait "$pid" 2>/dev/null; done
  [ -n "$bus_started" ] && rm -f /run/dbus/system_bus_socket
  rm -f "$rule"
  sed -i "/# $marker\$/d" /etc/hosts
  if [ -f "$ca_file" ]; then
    rm -f "$ca_file"
    update-ca-certificates --fresh >/dev/null 2>&1
  fi
  if dpkg-query -W -f='${Status}' t-vano 2>/dev/null | grep -q ' installed$\| config-files$'; then
    apt-get purge -y t-vano >/dev/null 2>&1
  fi
  dpkg-query -W -f='${Status}' t-vano 2>/dev/null | grep -q ' installed$\| config-files$' || rm -f "$own_install"
  # This run's folder and any left by a run that was cut off.
  rm -rf "${work:-/nonexistent}" /tmp/"$marker".*
}
cleanup
# shellcheck disable=SC2154 # rc is the trap's own, set first in it
trap 'rc=$?; [ $rc -eq 0 ] || phase_end failed; cleanup; phase_table; exit $rc' EXIT
trap 'exit 1' INT TERM

# Files left by the package: none of its own, not its folders, nothing of the root helper.
expect_clean() {
  if dpkg-query -W -f='${Status}' t-vano 2>/dev/null | grep -q ' installed$\| config-files$'; then
    fail "paket kaldırıldıktan sonra dpkg onu hâlâ biliyor"
  fi
  for f in "${shipped[@]}" "${rv_state[@]}" /usr/libexec/t-vano /var/lib/t-vano; do
    [ ! -e "$f" ] || fail "kaldırıldıktan sonra kalan: $f"
  done
}

# The copyright file in Debian's machine-readable form: its header, a paragraph for every file,
# and the text of every licence a paragraph names.
check_copyright() {
  step "telif dosyası"
  /usr/bin/python3 - /usr/share/doc/t-vano/copyright <<'PY' || fail "telif dosyası: /usr/share/doc/t-vano/copyright"
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
paragraphs = [p for p in re.split(r"\n\s*\n", text.strip()) if p.strip()]
def fields(p):
    out, key = {}, None
    for line in p.split("\n"):
        if line[:1] in (" ", "\t") and key:
            out[key] += "\n" + line
        else:
            key, _, value = line.partition(":")
            out[key] = value.strip()
    return out
head, rest = fields(paragraphs[0]), [fields(p) for p in paragraphs[1:]]
assert head.get("Format") == "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/", "Format"
files = [p for p in rest if "Files" in p]
assert files and files[0]["Files"] == "*", "a Files: * paragraph first"
for p in files:
    assert p.get("Copyright") and p.get("License"), f"Copyright and License for {p['Files']}"
named = {n for p in files for n in re.split(r"\s+(?:and|or)\s+", p["License"].split("\n")[0]) if n}
texts = {p["License"].split("\n")[0] for p in rest if "Files" not in p and "\n" in p["License"]}
assert named <= texts, f"licences without their text: {sorted(named - texts)}"
PY
}

# The rendezvous server's service: shipped, not enabled, and once enabled it runs with the options of
# its environment file (here: a loopback port), keeps its key in its state folder and prints the
# key's fingerprint, the same after a restart.
check_rv_service() {
  step "bağlantı sunucusu hizmeti"
  local port out fingerprint again
  [ "$(systemctl is-enabled t-vano-rv.service 2>/dev/null)" = disabled ] ||
    fail "t-vano-rv hizmeti kurulumda etkin: $(systemctl is-enabled t-vano-rv.service 2>&1)"
  out=$(systemd-analyze verify "$rv_unit" 2>&1) || fail "systemd-analyze verify: $out"
  ! grep -q 't-vano-rv' <<<"$out" || fail "systemd-analyze verify: $out"
  # Hardened: systemd's own measure of what the service may reach stays in its "OK" band.
  out=$(systemd-analyze security --offline=true --threshold=20 "$rv_unit" 2>&1) ||
    fail "t-vano-rv hizmeti yeterince kısıtlı değil: $(tail -n 1 <<<"$out")"
  dpkg-query -W -f='${Conffiles}\n' t-vano | grep -q '^ /etc/default/t-vano-rv ' || fail "/etc/default/t-vano-rv bir yapılandırma dosyası değil"
  grep -q '^T_VANO_RV_OPTIONS=""$' /etc/default/t-vano-rv || fail "/etc/default/t-vano-rv: T_VANO_RV_OPTIONS"
  port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  sed -i "s|^T_VANO_RV_OPTIONS=.*|T_VANO_RV_OPTIONS=\"--listen 127.0.0.1:$port\"|" /etc/default/t-vano-rv
  systemctl enable t-vano-rv.service >/dev/null 2>&1 || fail "systemctl enable t-vano-rv"
  [ -L /etc/systemd/system/multi-user.target.wants/t-vano-rv.service ] || fail "systemctl enable t-vano-rv: bağlantı yok"
  if [ -d /run/systemd/system ]; then
    rv_start() {
      systemctl restart t-vano-rv.service || fail "systemctl restart t-vano-rv: $(systemctl status t-vano-rv.service 2>&1 | tail -n 20)"
      local since=$1
      for _ in $(seq 100); do
        out=$(journalctl -u t-vano-rv.service --since "@$since" -o cat 2>/dev/null)
        grep -q '^Parmak izi: ' <<<"$out" && break
        sleep 0.1
      done
      systemctl is-active --quiet t-vano-rv.service || fail "t-vano-rv çalışmıyor: $(systemctl status t-vano-rv.service 2>&1 | tail -n 20)"
    }
    rv_stop() { systemctl stop t-vano-rv.service; }
  else
    # Without systemd: the unit's command line as systemd would run it (%S is /var/lib for a system
    # service, $T_VANO_RV_OPTIONS split into words), under a user of the dynamic range, in a state
    # folder made as StateDirectory= with DynamicUser= makes it: below /var/lib/private (0700), which
    # the service reaches, as under systemd, through a mount namespace of its own where only its
    # folder shows there.
    local exec_line uid rv_pid=""
    exec_line=$(sed -n 's/^ExecStart=//p' "$rv_unit" | sed 's|%S|/var/lib|g')
    # shellcheck disable=SC2015 # the failure is meant for either test failing
    grep -q '^StateDirectory=t-vano-rv$' "$rv_unit" && grep -q '^DynamicUser=yes$' "$rv_unit" &&
      grep -q '^EnvironmentFile=-/etc/default/t-vano-rv$' "$rv_unit" || fail "t-vano-rv hizmeti: beklenmeyen ayarlar"
    uid=61184
    while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
    install -d -m 0700 -o "$uid" -g "$uid" /var/lib/private/t-vano-rv
    chmod 0700 /var/lib/private
    ln -sfn private/t-vano-rv /var/lib/t-vano-rv
    rv_start() {
      local cmd
      (
        set -a
        # shellcheck source=/dev/null # the installed package's file, read as its service reads it
        . /etc/default/t-vano-rv
        set +a
        eval "cmd=($exec_line)"
        umask 0077
        # shellcheck disable=SC2016 # the single quotes are meant: the inner shell expands them
        exec unshare --mount sh -c '
          mount --make-rprivate / && mkdir -p "$1" && mount --bind /var/lib/private/t-vano-rv "$1" &&
            mount -t tmpfs -o mode=0755 tmpfs /var/lib/private && mkdir /var/lib/private/t-vano-rv &&
            mount --bind "$1" /var/lib/private/t-vano-rv && cd /var/lib/t-vano-rv || exit 1
          shift
          exec "$@"' sh "$work/rv-state" setpriv --reuid="$uid" --regid="$uid" --clear-groups --inh-caps=-all \
            --no-new-privs "${cmd[@]}"
      ) >"$work/rv.out" 2>&1 9>&- &
      rv_pid=$!
      started_pids+=("$rv_pid")
      for _ in $(seq 100); do grep -q '^Parmak izi: ' "$work/rv.out" && break; sleep 0.1; done
      alive "$rv_pid" || fail "t-vano-rv çalışmıyor: $(cat "$work/rv.out")"
      out=$(cat "$work/rv.out")
    }
    rv_stop() { kill "$rv_pid"; wait "$rv_pid" 2>/dev/null || true; }
  fi
  rv_start "$(date +%s)"
  fingerprint=$(sed -n 's/^Parmak izi: \([0-9a-f]\{64\}\)$/\1/p' <<<"$out")
  [ -n "$fingerprint" ] || fail "t-vano-rv parmak izini yazmadı: $out"
  grep -q "^Dinleniyor: 127.0.0.1:$port\$" <<<"$out" || fail "t-vano-rv /etc/default/t-vano-rv'deki adresi dinlemiyor: $out"
  [ "$(stat -L -c %a /var/lib/t-vano-rv/t-vano-rv.key)" = 600 ] || fail "t-vano-rv anahtarı durum klasöründe yok"
  rv_stop
  sleep 1
  rv_start "$(date +%s)"
  again=$(sed -n 's/^Parmak izi: \([0-9a-f]\{64\}\)$/\1/p' <<<"$out")
  [ "$again" = "$fingerprint" ] || fail "t-vano-rv yeniden açılınca parmak izi değişti: $fingerprint -> $again"
  rv_stop
}

# ---- the two packages and the publisher's key
work=$(mktemp -d /tmp/$marker.XXXXXX)
chmod 0755 "$work"
step "paketler: $version_a ve $version_b"
phase "package test: two versions built"
# Trees of their own, so that the test's keys never reach a publisher's tree; the compiler cache
# makes them cheap after a first build. CI, whose clone is thrown away afterwards, names its
# optimised tree in RYN_PACKAGE_TEST_TREE instead: both versions are built there one after the
# other, and only what the version and the keys change is compiled again.
if [ -n "${RYN_PACKAGE_TEST_TREE:-}" ]; then
  tree_a=$RYN_PACKAGE_TEST_TREE
  tree_b=$RYN_PACKAGE_TEST_TREE
else
  tree_a="$here/build/package-test-a"
  tree_b="$here/build/package-test-b"
fi
bash "$here/scripts/build-frontend.sh"
cmake -S "$here" -B "$tree_a" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRYN_BENCH=OFF >/dev/null
cmake --build "$tree_a" --target t-vano-yayinla
install -m 0755 "$tree_a/src/updater/publisher/t-vano-yayinla" "$work/t-vano-yayinla"
publisher="$work/t-vano-yayinla"
"$publisher" anahtar-olustur "$work/yayin.key" >"$work/yayin.pub"
options=(-DRYN_UPDATE_SIGNING_KEYS="$(cat "$work/yayin.pub")" -DRYN_UPDATE_BASE_URL="$base_url")
# Version A's package and its test shell, taken out of the tree before version B is built.
deb_a=$(bash "$here/scripts/package.sh" "$tree_a" -DRYN_APP_VERSION=$version_a "${options[@]}")
[ "$(basename "$deb_a")" = "T-VANO-Kurulum-$version_a.deb" ] || fail "paket adı: $deb_a"
cmake --build "$tree_a" --target t-vano-test-shell
install -m 0755 "$tree_a/src/app/program/t-vano-test-shell" "$work/t-vano-test-shell"
cp "$deb_a" "$work/"
deb_a="$work/$(basename "$deb_a")"
deb_b=$(bash "$here/scripts/package.sh" "$tree_b" -DRYN_APP_VERSION=$version_b "${options[@]}")
cp "$deb_b" "$work/"
deb_b="$work/$(basename "$deb_b")"

# ---- 1. install, look, purge
phase "package test: install, update, purge"
step "kurulum ve kaldırma: $version_a"
touch "$own_install"
apt-get install -y --no-install-recommends "$deb_a" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get install"; }
[ "$(dpkg-query -W -f='${Version}' t-vano)" = "$version_a" ] || fail "kurulu sürüm"
for f in "${shipped[@]}"; do [ -e "$f" ] || fail "kurulmamış: $f"; done
for p in gstreamer1.0-libav pkexec polkitd; do
  dpkg-query -W -f='${Status}' "$p" | grep -q 'install ok installed' || fail "bağımlılık kurulmamış: $p"
done
# Each program's whole output is read before it is searched: grep -q ends at its first match, and a
# program still writing then dies of SIGPIPE, which pipefail would report as its failure.
for f in /usr/bin/t-vano /usr/bin/t-vano-rv /usr/libexec/t-vano/*; do
  out=$(ldd "$f") || fail "ldd $f"
  ! grep -q 'not found' <<<"$out" || fail "eksik kitaplık: $f"
done
out=$(HOME="$work" XDG_DATA_HOME="$work/veri" /usr/bin/t-vano --durum) || fail "t-vano --durum"
grep -qx "T-VANO v$version_a" <<<"$out" || fail "t-vano --durum"
out=$(/usr/bin/t-vano-rv --help) || fail "t-vano-rv --help"
grep -q '^Kullanım: t-vano-rv' <<<"$out" || fail "t-vano-rv --help"
check_copyright
check_rv_service
apt-get purge -y t-vano >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get purge"; }
expect_clean

# ---- 2. the update
step "güncelleme: $version_a -> $version_b"
touch "$own_install"
apt-get install -y --no-install-recommends "$deb_a" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get install"; }

# The update server: a certificate authority of this run, trusted by the system while the test
# runs, and a name that leads to 127.0.0.1 (the program refuses loopback addresses for updates).
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$marker CA" -keyout "$work/ca.key" -out "$work/ca.crt" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=$server_name" -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n' "$server_name" >"$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
  -extfile "$work/server.ext" -out "$work/server.crt" 2>/dev/null
install -m 0644 "$work/ca.crt" "$ca_file"
update-ca-certificates >/dev/null 2>&1
echo "127.0.0.1 $server_name # $marker" >>/etc/hosts
www="$work/www"
mkdir -p "$www/tvano/updates"
cat >"$work/serve.py" <<'PY'
import http.server, ssl, sys
root, port, cert, key = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
class Quiet(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k): super().__init__(*a, directory=root, **k)
    def log_message(self, *a): pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Quiet)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
PY
/usr/bin/python3 "$work/serve.py" "$www" "$server_port" "$work/server.crt" "$work/server.key" 9>&- &
started_pids+=($!)
package_url="$base_url/T-VANO-Kurulum-$version_b.deb"
"$publisher" manifest --anahtar "$work/yayin.key" --paket "$deb_b" --adres "$package_url" >"$work/signed.json"
/usr/bin/python3 -c 'import json,sys; m=json.load(open(sys.argv[1])); del m["sig"]; print(json.dumps(m))' \
  "$work/signed.json" >"$work/unsigned.json"
cp "$deb_b" "$work/tampered.deb"
# One byte near the end inverted: written as a fixed byte it may already be that byte.
/usr/bin/python3 -c 'import sys; f=open(sys.argv[1],"r+b"); f.seek(-100,2); b=f.read(1); f.seek(-100,2); f.write(bytes([b[0]^0xFF]))' \
  "$work/tampered.deb"
cmp -s "$deb_b" "$work/tampered.deb" && fail "değiştirilmiş paket gerçeğinin aynısı"
for _ in $(seq 100); do
  curl -sf -o /dev/null "$base_url/updates/" 2>/dev/null && break
  [ "$(curl -s -o /dev/null -w '%{http_code}' "$base_url/x" 2>/dev/null)" = 404 ] && break
  sleep 0.1
done

# The system bus and polkit, started for the test when the machine runs neither, and a rule that
# lets the test's user install without a password (it exists only while the test runs). Each is
# asked whether it answers: a socket file left by a bus that has ended (a machine made from an
# image of a running one) refuses every connection, and a polkitd may be running on such a bus.
bus_answers() {
  timeout 5 dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetId >/dev/null 2>&1
}
polkit_answers() {
  timeout 5 dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null | grep -q 'boolean true'
}
if ! bus_answers; then
  rm -f /run/dbus/system_bus_socket
  mkdir -p /run/dbus
  dbus-daemon --system --nofork --nopidfile 9>&- &
  started_pids+=($!)
  bus_started=yes
  for _ in $(seq 100); do bus_answers && break; sleep 0.1; done
  bus_answers || fail "sistem veri yolu (dbus-daemon --system) başlamadı"
fi
cat >"$rule" <<JS
polkit.addRule(function (action, subject) {
  if (action.id == "tr.t-vano.kurulum" && subject.user == "$user") return polkit.Result.YES;
});
JS
chmod 0644 "$rule"
if ! polkit_answers; then
  /usr/lib/polkit-1/polkitd --no-debug 9>&- &
  started_pids+=($!)
  for _ in $(seq 100); do polkit_answers && break; sleep 0.1; done
  polkit_answers || fail "polkitd sistem veri yolunda yanıt vermiyor"
else
  # A polkitd already running reads the new rule when it sees the folder change.
  sleep 1
fi

useradd -m -s /bin/bash "$user"
home=$(getent passwd "$user" | cut -d: -f6)
uid=$(id -u "$user")
install -d -o "$user" -m 0700 "$home/run"
display=""
for n in $(seq 90 130); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=":$n"; break; fi
done
Xvfb "$display" -screen 0 800x600x24 -nolisten tcp -ac >/dev/null 2>&1 9>&- &
started_pids+=($!)
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done

as_user() {
  runuser -u "$user" -- env -i PATH=/usr/bin:/bin HOME="$home" USER="$user" LOGNAME="$user" \
    XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home/run" \
    DISPLAY="$display" RYN_YAZILIM_KODLAYICI=1 RYN_TEST_SHELL_URL_FILE="$home/run/kabuk.txt" \
    RYN_TEST_SHELL_PROGRAM_AFTER_UPDATE=/usr/bin/t-vano "$@"
}
as_user "$work/t-vano-test-shell" >"$work/kabuk.out" 2>"$work/kabuk.err" 9>&- &
started_pids+=($!)
shell_pid=$!
for _ in $(seq 300); do [ -s "$home/run/kabuk.txt" ] && break; sleep 0.1; done
line=$(cat "$home/run/kabuk.txt" 2>/dev/null) || fail "test kabuğu açılmadı: $(cat "$work/kabuk.err")"
origin=$(sed -E 's|^RYN_TEST_SHELL (http://127\.0\.0\.1:[0-9]+)/\?token=.*$|\1|' <<<"$line")
token=$(sed -E 's|^.*\?token=([0-9a-zA-Z]+)$|\1|' <<<"$line")
# call COMMAND JSON: the answer's body; the HTTP status in $status.
call() {
  local out
  out=$(curl -s --max-time 300 -w '\n%{http_code}' -X POST -H "X-Ryn-Token: $token" -H 'Content-Type: application/json' \
    --data "$2" "$origin/invoke/$1")
  status=${out##*$'\n'}
  body=${out%$'\n'*}
}
json() { /usr/bin/python3 -c 'import json,sys; v=json.loads(sys.argv[1]); exec("for k in sys.argv[2:]: v=v[k]"); print(v if not isinstance(v,(bool,type(None))) else json.dumps(v))' "$@"; }
wait_state() {  # until update_state's status is $1, up to 180 s
  for _ in $(seq 900); do
    call update_state '{}'
    st=$(json "$body" status)
    [ "$st" = "$1" ] && return 0
    sleep 0.2
  done
  fail "güncelleme durumu $1 olmadı: $body"
}

share_port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
call settings_set "{\"payload\":{\"port\":$share_port,\"bind_addr\":\"127.0.0.1\",\"internet_enabled\":false}}"
[ "$status" = 200 ] || fail "settings_set: $body"
call host_start '{"port":null}'
# shellcheck disable=SC2015 # the failure is meant for either test failing
[ "$status" = 200 ] && [ "$(json "$body" running)" = true ] || fail "host_start: $body $(cat "$work/kabuk.err")"

# Version A is still the one installed.
expect_version_a() {
  [ "$(dpkg-query -W -f='${Version}' t-vano)" = "$version_a" ] || fail "sürüm değişti"
}
# expect_refused WHAT MANIFEST PACKAGE TEXT: with MANIFEST and PACKAGE on the update server, a
# check that downloads ends idle, its answer or the state after it tells TEXT, and A stays.
expect_refused() {
  local what=$1 manifest=$2 package=$3 text=$4 checked
  cp "$manifest" "$www/tvano/updates/latest.json"
  cp "$package" "$www/tvano/T-VANO-Kurulum-$version_b.deb"
  call update_check '{"download":true}'
  checked=$body
  wait_state bosta
  call update_state '{}'
  grep -q "$text" <<<"$checked $body" || fail "$what: $checked $body"
  expect_version_a
}

step "imzasız manifest reddedilir"
expect_refused "imzasız manifest" "$work/unsigned.json" "$deb_b" 'imzası doğrulanamadı'

step "değiştirilmiş paket reddedilir"
expect_refused "değiştirilmiş paket" "$work/signed.json" "$work/tampered.deb" 'doğrulanamadı'

step "pkexec ile kök yardımcısı değiştirilmiş paketi kurmaz"
sha_b=$(json "$(cat "$work/signed.json")" sha256)
sig_b=$(json "$(cat "$work/signed.json")" sig)
cp "$work/tampered.deb" "$home/bozuk.deb"
chown "$user" "$home/bozuk.deb"
code=0
as_user /usr/bin/pkexec /usr/libexec/t-vano/t-vano-kurulum --paket "$home/bozuk.deb" --surum "$version_b" \
  --boyut "$(stat -c %s "$deb_b")" --sha256 "$sha_b" --imza "$sig_b" --baslangic "$(date +%s)" </dev/null || code=$?
[ "$code" = 14 ] || fail "kök yardımcısı değiştirilmiş pakete $code ile çıktı (14 beklenirdi)"
expect_version_a

step "indirilen paket kurulmadan önce değişirse kurulmaz"
cp "$deb_b" "$www/tvano/T-VANO-Kurulum-$version_b.deb"
call update_check '{"download":true}'
wait_state hazir
ready="$home/.local/share/T-VANO/updates/T-VANO-Kurulum-$version_b.deb"
[ -f "$ready" ] || fail "indirilen paket yok: $ready"
cp "$ready" "$work/ready.deb"
printf 'X' | dd of="$ready" bs=1 seek=200 conv=notrunc 2>/dev/null
call update_install '{}'
# shellcheck disable=SC2015 # the failure is meant for either test failing
[ "$status" = 400 ] && grep -q '"update_package"' <<<"$body" || fail "değişmiş paketle update_install: $status $body"
expect_version_a
[ ! -f "$ready" ] || cp "$work/ready.deb" "$ready"

step "güncelleme kurulur, program kullanıcı olarak yeniden açılır, paylaşım sürer"
call update_check '{"download":true}'
wait_state hazir
call update_install '{}'
[ "$status" = 200 ] || fail "update_install: $status $body $(cat "$work/kabuk.err")"
[ "$(json "$body" resume_share)" = true ] || fail "update_install: $body"
for _ in $(seq 1800); do
  [ "$(dpkg-query -W -f='${Version}' t-vano 2>/dev/null)" = "$version_b" ] && break
  sleep 0.1
done
[ "$(dpkg-query -W -f='${Version}' t-vano)" = "$version_b" ] || fail "$version_b kurulmadı: $(cat "$work/kabuk.err")"
for _ in $(seq 600); do alive "$shell_pid" || break; sleep 0.1; done
! alive "$shell_pid" || fail "eski program kapanmadı"
as_user /usr/bin/t-vano --durum | grep -qx "T-VANO v$version_b" || fail "kurulu program $version_b değil"
# Found by its command line: the program names its main thread, and with it the process, "main".
restarted=""
for _ in $(seq 600); do
  restarted=$(pgrep -u "$user" -f -x /usr/bin/t-vano || true)
  [ -n "$restarted" ] && break
  sleep 0.1
done
[ -n "$restarted" ] || fail "program yeniden açılmadı"
[ "$(readlink "/proc/$restarted/exe")" = /usr/bin/t-vano ] || fail "yeniden açılan program: $(readlink "/proc/$restarted/exe")"
[ "$(stat -c %u "/proc/$restarted")" = "$uid" ] || fail "program kullanıcı olarak açılmadı"
resumed=""
for _ in $(seq 600); do
  if ss -Huanp "( sport = :$share_port )" | grep -q "pid=$restarted,"; then resumed=yes; break; fi
  sleep 0.1
done
[ -n "$resumed" ] || fail "paylaşım yeniden açılmadı: $(tail -n 20 "$home/.local/share/T-VANO/"*.log 2>/dev/null)"
[ -f "/var/lib/t-vano/kurulum/kurulum-$uid.json" ] || fail "kök yardımcısının kurulum kaydı yok"
kill "$restarted"
for _ in $(seq 100); do alive "$restarted" || break; sleep 0.1; done

# ---- 3. purge after the update
step "kaldırma: $version_b"
apt-get purge -y t-vano >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get purge"; }
expect_clean
step "paket testleri geçti"
