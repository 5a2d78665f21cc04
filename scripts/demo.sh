#!/usr/bin/env bash
# The real site without the internet: the bundled HTTPS mirror of the data
# API (../shared/tools/pokeapi-mirror, nginx on 127.0.0.1:8443, the whole
# catalogue of 1351 Pokémon) and the built server on :8080 pointed at it.
# Ctrl-C (or SIGTERM) stops both.
#   scripts/demo.sh [BUILD]    BUILD: the build folder (default: build)
# Its files (the mirror's, the working directory) go to QV_DEMO_DIR
# (default /tmp/quorvane-demo-UID).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
mirror="$root/../shared/tools/pokeapi-mirror/mirror.py"
[[ -x "$mirror" ]] || { echo "demo: the mirror is missing: $mirror (a checkout has ../shared beside it)" >&2; exit 1; }
# The mirror's nginx workers read below this folder; run as root they are
# another user, so it must be open to others (a private TMPDIR is not).
work="${QV_DEMO_DIR:-/tmp/quorvane-demo-$(id -u)}"
mkdir -p "$work/site"
chmod 0755 "$work"

server=""
stop_all() {
  trap - INT TERM EXIT
  if [[ -n "$server" ]] && kill -0 "$server" 2>/dev/null; then
    kill -TERM "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  "$mirror" stop --dir "$work/mirror" 2>/dev/null || true
  echo "demo: stopped the server and the mirror"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "demo: starting the API mirror (the first start unpacks the catalogue)"
eval "$("$mirror" start --port 8443 --dir "$work/mirror")"
cat >"$work/site/config.toml" <<TOML
TemplateLocation = "$root"
APIHost = "$APIHOST"
TOML
cd "$work/site"
echo "demo: starting the server; the site is at http://127.0.0.1:8080/ once it logs \"Listening\" (Ctrl-C stops both)"
SSL_CERT_FILE="$SSL_CERT_FILE" "$build/cmd/quorvane/quorvane" &
server=$!
set +e
wait "$server"
status=$?
server=""
exit "$status"
