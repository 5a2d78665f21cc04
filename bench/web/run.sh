#!/usr/bin/env bash
# Requests per second of the web engine rendering a small page, against nginx
# serving a file with the same bytes, with wrk in the same run.
#   bench/web/run.sh            (QUORVANE_BUILD=build by default)
# Settings: THREADS (server threads and nginx workers, default 4),
# DURATION (default 10s), CONNS (default 32), WRK_THREADS (default 4).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${QUORVANE_BUILD:-$ROOT/build}
SERVER=$BUILD/tests/unit/web/web_testserver
THREADS=${THREADS:-4}
DURATION=${DURATION:-10s}
CONNS=${CONNS:-32}
WRK_THREADS=${WRK_THREADS:-4}
[ -x "$SERVER" ] || { echo "not built: $SERVER" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk missing" >&2; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
TMP=$(mktemp -d)
chmod 755 "$TMP"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT

wait_port() {
  for _ in $(seq 100); do
    if (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on $1" >&2; exit 1
}

WEB_PORT=$(free_port)
WEB_TESTSERVER_THREADS=$THREADS "$SERVER" "$WEB_PORT" 127.0.0.1 >/dev/null 2>"$TMP/web.err" &
PIDS+=($!)
wait_port "$WEB_PORT"

mkdir -p "$TMP/www"
curl -s "http://127.0.0.1:$WEB_PORT/render" -o "$TMP/www/render"
chmod -R a+rX "$TMP/www"

NGINX_PORT=$(free_port)
USER_LINE=""
[ "$(id -u)" = 0 ] && USER_LINE="user root;"
cat > "$TMP/nginx.conf" <<CONF
$USER_LINE
worker_processes $THREADS;
daemon off;
pid $TMP/nginx.pid;
error_log $TMP/nginx.err;
events { worker_connections 1024; }
http {
  access_log /dev/null;
  client_body_temp_path $TMP/cb; proxy_temp_path $TMP/px; fastcgi_temp_path $TMP/fc;
  uwsgi_temp_path $TMP/uw; scgi_temp_path $TMP/sc;
  default_type "text/html; charset=utf-8";
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $TMP/www;
    location / { try_files \$uri =404; }
  }
}
CONF
"$NGINX" -c "$TMP/nginx.conf" -p "$TMP" 2>>"$TMP/nginx.err" &
PIDS+=($!)
wait_port "$NGINX_PORT"

cmp -s <(curl -s "http://127.0.0.1:$NGINX_PORT/render") <(curl -s "http://127.0.0.1:$WEB_PORT/render") ||
  { echo "nginx and the engine serve different bytes" >&2; exit 1; }
echo "page: $(stat -c %s "$TMP/www/render") bytes; wrk -t$WRK_THREADS -c$CONNS -d$DURATION; $THREADS server threads / nginx workers"

run_wrk() {  # name url -> prints "name rps errors"
  local out
  out=$(wrk -t"$WRK_THREADS" -c"$CONNS" -d"$DURATION" "$2")
  local rps errs non2xx
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  errs=$(awk '/Socket errors/ {gsub(",",""); print $4+$6+$8+$10}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $5}' <<<"$out")
  echo "$1: $rps requests/s, socket errors ${errs:-0}, non-2xx ${non2xx:-0}" >&2
  echo "$rps ${errs:-0} ${non2xx:-0}"
}

read -r NG_RPS NG_ERR NG_BAD < <(run_wrk nginx "http://127.0.0.1:$NGINX_PORT/render")
read -r WEB_RPS WEB_ERR WEB_BAD < <(run_wrk engine "http://127.0.0.1:$WEB_PORT/render")
RATIO=$(awk -v a="$WEB_RPS" -v b="$NG_RPS" 'BEGIN { printf "%.2f", a / b }')
echo "ratio engine/nginx: $RATIO (target >= 0.5)"
if [ "$WEB_ERR" != 0 ] || [ "$WEB_BAD" != 0 ]; then echo "engine had errors" >&2; exit 1; fi
awk -v r="$RATIO" 'BEGIN { exit !(r >= 0.5) }' || { echo "below target" >&2; exit 1; }
