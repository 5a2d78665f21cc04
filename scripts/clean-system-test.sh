#!/usr/bin/env bash
# The Debian package on a clean system: makes a fresh Debian root with
# mmdebstrap (minbase, bookworm), runs the steps of packaging/Containerfile in
# it (apt installs the package, so a dependency the package does not declare
# is missing there), serves the packaged site from that root, as the
# Containerfile's user, in private network, mount and PID namespaces against
# the local API mirror ("/" must answer 200 with every Pokémon of the
# catalogue, and SIGTERM must end the server with status 0), and last checks
# the systemd unit with systemd-analyze verify and security.
#
#   scripts/clean-system-test.sh [PACKAGE.deb]    (root; downloads packages)
#
# Without an argument it uses build-package/quorvane_*_amd64.deb, running
# `make package` first when there is none. KEEP=1 keeps the work folder.
# Long-running (a few minutes, mostly the download): not part of `make test`.
set -euo pipefail
cd "$(dirname "$0")/.."
checkout=$PWD

if [[ "${1:-}" == "--serve" ]]; then
  # Inside the private namespaces: $2 is the work folder prepared below.
  work=$2 root=$2/root
  ip link set lo up
  eval "$(../shared/tools/pokeapi-mirror/mirror.py start --port 8443 --dir "$work/mirror")"
  trap '../shared/tools/pokeapi-mirror/mirror.py stop --dir "$work/mirror" >/dev/null 2>&1 || true' EXIT
  # What an operator does to point the packaged configuration at a mirror.
  sed -i 's/^# APIHost = .*/APIHost = "'"$APIHOST"'"/' "$root/etc/quorvane/config.toml"
  grep -q "^APIHost = \"$APIHOST\"" "$root/etc/quorvane/config.toml"
  install -m 0644 "$SSL_CERT_FILE" "$root/etc/quorvane/mirror-ca.pem"
  mount -t proc proc "$root/proc"

  read -r user workdir cmd <"$work/steps"
  echo "serving: chroot as $user in $workdir: $cmd"
  chroot --userspec="$user:$user" "$root" /usr/bin/env -i PATH=/usr/bin:/bin \
    SSL_CERT_FILE=/etc/quorvane/mirror-ca.pem /bin/sh -c "cd $workdir && exec $cmd" \
    >"$work/server.out" 2>"$work/server.err" &
  pid=$!
  for _ in $(seq 600); do   # up to 60 s for the start-up fetch
    curl -fsS -o /dev/null http://127.0.0.1:8080/ 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || { echo "FAIL: the server ended"; cat "$work/server.err"; exit 1; }
    sleep 0.1
  done
  status=$(curl -sS -o "$work/home.html" -w '%{http_code}' http://127.0.0.1:8080/)
  curl -fsS --cacert "$SSL_CERT_FILE" "https://$APIHOST/api/v2/pokemon?limit=1154&offset=0" >"$work/list.json"
  running_as=$(ps -o user= -p "$pid" 2>/dev/null || echo "?")
  kill -TERM "$pid"
  rc=0; wait "$pid" || rc=$?
  python3 - "$work/home.html" "$work/list.json" "$status" "$rc" <<'PY'
import html, json, sys
page = html.unescape(open(sys.argv[1], encoding="utf-8").read())
names = [r["name"] for r in json.load(open(sys.argv[2]))["results"]]
missing = [n for n in names if n not in page]
print(f'"/": status {sys.argv[3]}, {len(page)} characters, {len(names) - len(missing)} of {len(names)} catalogue names')
print(f"exit status after SIGTERM: {sys.argv[4]}")
ok = sys.argv[3] == "200" and len(names) == 1154 and not missing and sys.argv[4] == "0"
if missing:
    print("missing names, e.g.:", missing[:5])
sys.exit(0 if ok else 1)
PY
  echo "the server ran as: $running_as"
  exit 0
fi

[[ $(id -u) -eq 0 ]] || { echo "clean-system-test: needs root (mmdebstrap, chroot, namespaces)" >&2; exit 2; }
scripts/install-deps.sh --ops
deb=${1:-}
if [[ -z "$deb" ]]; then
  compgen -G "build-package/quorvane_*_amd64.deb" >/dev/null || make package
  deb=$(ls -t build-package/quorvane_*_amd64.deb | head -1)
fi
deb=$(realpath "$deb")
work=$(mktemp -d /tmp/quorvane-clean.XXXXXX)
chmod 0755 "$work"   # the mirror's nginx workers read below it
root=$work/root
cleanup() {
  mountpoint -q "$root/proc" 2>/dev/null && umount "$root/proc"
  if [[ "${KEEP:-0}" == 1 ]]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

echo "== lintian"
lintian --fail-on error --tag-display-limit 0 "$deb"
echo "  no errors"

echo "== a fresh minbase root (bookworm)"
timeout 600 mmdebstrap --variant=minbase --quiet bookworm "$root"

echo "== the Containerfile's steps in it"
# Each instruction on one line (backslash continuations joined); COPY takes
# its sources from the folder of the package, the Containerfile's context.
user=root workdir=/ cmd=
while IFS= read -r line; do
  read -r op rest <<<"$line"
  case "$op" in
    FROM|EXPOSE|STOPSIGNAL|'#'*|'') ;;
    COPY)
      read -r src dst <<<"$rest"
      for f in $(dirname "$deb")/$src; do cp "$f" "$root/$dst"; done ;;
    RUN)
      echo "RUN $rest"
      timeout 600 chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        DEBIAN_FRONTEND=noninteractive /bin/sh -ec "$rest" ;;
    USER) user=$rest ;;
    WORKDIR) workdir=$rest ;;
    CMD) cmd=$(python3 -c 'import json,shlex,sys; print(shlex.join(json.loads(sys.argv[1])))' "$rest") ;;
    *) echo "clean-system-test: no rule for the instruction $op" >&2; exit 1 ;;
  esac
done < <(sed -e ':a' -e '/\\$/N; s/\\\n//; ta' packaging/Containerfile)
grep -q '^STOPSIGNAL SIGTERM$' packaging/Containerfile
[[ "$user" != root && -n "$cmd" ]] || { echo "FAIL: the Containerfile must name a USER and a CMD"; exit 1; }
echo "$user $workdir $cmd" >"$work/steps"

echo "== what the package installed"
chroot "$root" dpkg-query -W -f='${Package} ${Version} ${Status}\n' quorvane
if chroot "$root" ldd /usr/bin/quorvane | grep 'not found'; then
  echo "FAIL: libraries the package does not bring"; exit 1
fi

echo "== serving from the root, in private namespaces, against the mirror"
timeout 180 unshare --net --mount --pid --fork --mount-proc "$checkout/scripts/clean-system-test.sh" --serve "$work"

# systemd comes into the root only now, after the serving test, so that the
# libraries it brings cannot stand in for one the package fails to declare.
echo "== the systemd unit, checked in the root"
timeout 600 chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
  /bin/sh -ec 'apt-get update -qq && apt-get install -y -qq --no-install-recommends systemd >/dev/null'
systemd-analyze verify --root="$root" /usr/lib/systemd/system/quorvane.service
systemd-analyze security --offline=true --root="$root" quorvane.service | tail -1
echo "== the package's life: install, upgrade with an edited conffile, remove, purge"
in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    DEBIAN_FRONTEND=noninteractive /bin/sh -ec "$1"
}
fail() { echo "FAIL: $*"; exit 1; }
calls=$root/var/log/systemctl.calls
# The maintainer scripts' helpers call /usr/bin/systemctl by its path: the
# real one is diverted aside for these steps and a recorder stands in its
# place. It passes on what works on unit files without a running systemd
# (enable, preset, mask, is-enabled ...) and answers the rest (start, stop,
# restart, daemon-reload) itself.
in_root 'rm -f /etc/quorvane/mirror-ca.pem; dpkg-divert --quiet --local --rename --divert /usr/bin/systemctl.real --add /usr/bin/systemctl'
cat >"$root/usr/bin/systemctl" <<'SH'
#!/bin/sh
echo "systemctl $*" >>/var/log/systemctl.calls
for a in "$@"; do
  case "$a" in
    enable|disable|preset|mask|unmask|is-enabled|reenable) exec /usr/bin/systemctl.real --root=/ "$@" ;;
    is-active) echo active; exit 0 ;;
  esac
done
exit 0
SH
chmod 0755 "$root/usr/bin/systemctl"
mkdir -p "$root/run/systemd/system"
conf=$root/etc/quorvane/config.toml
wants=$root/etc/systemd/system/multi-user.target.wants/quorvane.service
in_root 'dpkg --purge quorvane >/dev/null'   # installed by the Containerfile before systemd was there
version=$(dpkg-deb -f "$deb" Version)

# A newer version of the same package whose configuration changed too.
new=$work/new
dpkg-deb -R "$deb" "$new"
sed -i "s/^Version: .*/Version: $version.1/" "$new/DEBIAN/control"
echo '# (a line added in the newer version)' >>"$new/etc/quorvane/config.toml"
(cd "$new" && find . -type f ! -path './DEBIAN/*' ! -path './etc/*' -printf '%P\0' | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
dpkg-deb --root-owner-group -b "$new" "$root/tmp/quorvane_new.deb" >/dev/null
cp "$deb" "$root/tmp/quorvane_old.deb"

: >"$calls"
in_root 'apt-get install -y -q --no-install-recommends /tmp/quorvane_old.deb >/dev/null'
[[ -L "$wants" ]] || fail "install: the unit was not enabled"
grep -q 'start quorvane.service' "$calls" || fail "install: the unit was not started ($(tr '\n' ';' <"$calls"))"
echo "  install: $(in_root "dpkg-query -W -f='\${Version} \${Status}' quorvane"), unit enabled and started"

echo '# edited by the administrator' >>"$conf"
: >"$calls"
in_root 'apt-get -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold install -y -q /tmp/quorvane_new.deb >/dev/null'
[[ $(in_root "dpkg-query -W -f='\${Version}' quorvane") == "$version.1" ]] || fail "upgrade: not at $version.1"
grep -q '^# edited by the administrator$' "$conf" || fail "upgrade: the administrator's edit is lost"
grep -q 'a line added in the newer version' "$conf.dpkg-dist" || fail "upgrade: no config.toml.dpkg-dist"
grep -q 'restart quorvane.service' "$calls" || fail "upgrade: the unit was not restarted ($(tr '\n' ';' <"$calls"))"
[[ -L "$wants" ]] || fail "upgrade: the unit is no longer enabled"
echo "  upgrade to $version.1: the edited config.toml kept, the new one as config.toml.dpkg-dist, unit restarted"

: >"$calls"
in_root 'apt-get remove -y -q quorvane >/dev/null'
grep -q 'stop quorvane.service' "$calls" || fail "remove: the unit was not stopped ($(tr '\n' ';' <"$calls"))"
[[ ! -e "$root/usr/bin/quorvane" && -f "$conf" ]] || fail "remove: binary left or configuration gone"
[[ $(in_root "dpkg-query -W -f='\${Status}' quorvane") == "deinstall ok config-files" ]] || fail "remove: wrong state"
echo "  remove: unit stopped, binary gone, configuration kept"

in_root 'apt-get purge -y -q quorvane >/dev/null'
[[ ! -e "$root/etc/quorvane" ]] || fail "purge: /etc/quorvane left: $(ls -A "$root/etc/quorvane")"
[[ ! -e "$wants" && ! -L "$wants" ]] || fail "purge: the unit's enablement left"
! ls "$root"/var/lib/systemd/deb-systemd-helper-*/ 2>/dev/null | grep -q quorvane || fail "purge: deb-systemd-helper state left"
in_root 'dpkg-query -W -f="\${Status}" quorvane 2>/dev/null | grep -q "not-installed" || ! dpkg -s quorvane >/dev/null 2>&1' \
  || fail "purge: dpkg still knows the package"
echo "  purge: configuration, enablement and unit state gone"
rm -rf "$root/run/systemd/system" "$root/usr/bin/systemctl"
in_root 'dpkg-divert --quiet --local --rename --remove /usr/bin/systemctl'

echo "clean-system-test: PASS (${SECONDS} s)"
