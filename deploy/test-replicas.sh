#!/usr/bin/env bash
# Several replicas behind HAProxy, and the API cache in front of the API,
# in network namespaces of this script's own (root; about three minutes).
#
#   deploy/test-replicas.sh [BUILD]      (BUILD: default build/ of the checkout)
#
# Topology, all inside one private network, mount and PID namespace: a bridge
# 10.77.0.1/24 in the outer namespace, which runs HAProxy (:80 and :443,
# deploy/haproxy/haproxy.cfg with a certificate made by this run; its admin
# socket in /run/haproxy), wrk, the local API mirror (127.0.0.1:8443) and
# the API cache (deploy/nginx-api-cache, 10.77.0.1:8444, in front of the
# mirror); replicas r1..r4 in namespaces of their own at 10.77.0.11-14:8080,
# each with APIHost = "10.77.0.1:8444".
#
# 1. API requests: three replicas start and serve 30 "/pagination" requests
#    through HAProxy (over TLS, from three client addresses of each round,
#    10 each: the edge's rate limit), once with the cache off and once with it on; the
#    mirror's access log counts what reached the API. Every one must answer
#    200 within 2 s, at HAProxy and in the replicas' own access logs.
# 2. The edge: plain HTTP is redirected to HTTPS; one client past 10
#    "/pagination" in 10 s gets 429; a replica started while the API is down
#    (r4, its APIHost a closed port) listens with an empty catalogue and
#    takes none of 40 requests through HAProxy.
# 3. Faults: wrk through HAProxy at three replicas; r1 gets SIGTERM 5 s into
#    a 15 s run (graceful stop: expect 0 failed requests), r2 SIGKILL 5 s
#    into a 20 s run and r4 starts 3 s later and joins. Prints wrk's summary
#    and HAProxy's per-replica counters.
# Exit status 0 when the graceful stop lost nothing, the cache cut the API
# requests, the edge's checks held, and requests lost to the SIGKILL were
# at most the connections open (those in flight on the killed replica).
set -euo pipefail
cd "$(dirname "$0")/.."
checkout=$PWD
build=$(realpath "${1:-build}")
bin=$build/cmd/quorvane/quorvane

if [[ "${QV_INSIDE:-}" != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "test-replicas: needs root (namespaces)" >&2; exit 2; }
  [[ -x "$bin" ]] || { echo "test-replicas: no server at $bin (make build)" >&2; exit 2; }
  work=$(mktemp -d /tmp/quorvane-replicas.XXXXXX)
  chmod 0755 "$work"   # nginx workers read below it
  rc=0
  # A PID namespace of its own too: when the script ends, however it ends,
  # the kernel ends every process it started.
  QV_INSIDE=1 QV_WORK=$work timeout 400 \
    unshare --net --mount --pid --fork --mount-proc --kill-child=TERM "$0" "$build" || rc=$?
  if [[ "${KEEP:-0}" == 1 ]]; then echo "kept: $work"; else rm -rf "$work"; fi
  exit "$rc"
fi

# ---- inside the private namespaces ----
work=$QV_WORK
mount --make-rprivate /
mkdir -p /run/netns && mount -t tmpfs tmpfs /run/netns
mkdir -p /run/haproxy && mount -t tmpfs -o mode=0750 tmpfs /run/haproxy
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  ../shared/tools/pokeapi-mirror/mirror.py stop --dir "$work/mirror" >/dev/null 2>&1 || true
  [[ -f "$work/cache/nginx.pid" ]] && kill "$(cat "$work/cache/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 143' TERM INT

ip link set lo up
ip link add br0 type bridge && ip addr add 10.77.0.1/24 dev br0 && ip link set br0 up
for i in 1 2 3 4; do
  ip netns add "r$i"
  ip link add "v$i" type veth peer name eth0 netns "r$i"
  ip link set "v$i" master br0 up
  ip -n "r$i" addr add "10.77.0.1$i/24" dev eth0
  ip -n "r$i" link set eth0 up
  ip -n "r$i" link set lo up
done

# The API: the mirror, and the cache in front of it with a certificate for
# 10.77.0.1 from an authority of this run.
eval "$(../shared/tools/pokeapi-mirror/mirror.py start --port 8443 --dir "$work/mirror")"
mirror_ca=$SSL_CERT_FILE mirror_log=$MIRROR_LOG
c=$work/cache
mkdir -p "$c/tmp"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=qv-test-ca \
  -keyout "$c/ca.key" -out "$c/ca.pem" 2>/dev/null
printf 'subjectAltName=IP:10.77.0.1\nbasicConstraints=CA:FALSE\n' >"$c/ext.cnf"
openssl req -newkey rsa:2048 -nodes -subj /CN=10.77.0.1 -keyout "$c/key.pem" -out "$c/csr.pem" 2>/dev/null
openssl x509 -req -in "$c/csr.pem" -CA "$c/ca.pem" -CAkey "$c/ca.key" -CAcreateserial \
  -days 2 -extfile "$c/ext.cnf" -out "$c/cert.pem" 2>/dev/null
# The shipped configuration, with the mirror as the API behind it.
sed -e 's|server pokeapi.co:443;|server 127.0.0.1:8443;|' \
    -e 's|default "https://pokeapi.co";|default "https://127.0.0.1:8443";|' \
    -e 's|default "pokeapi.co";|default "localhost";|' \
    -e "s|/etc/ssl/certs/ca-certificates.crt|$mirror_ca|" \
    deploy/nginx-api-cache/nginx.conf >"$c/nginx.conf"
grep -q 'server 127.0.0.1:8443;' "$c/nginx.conf"
sed 's/^\( *\)proxy_cache api;/\1proxy_cache off;/' "$c/nginx.conf" >"$c/nginx-nocache.conf"
grep -q 'proxy_cache off;' "$c/nginx-nocache.conf"

start_cache() {  # start_cache CONF
  [[ -f "$c/nginx.pid" ]] && { kill "$(cat "$c/nginx.pid")"; sleep 0.5; }
  rm -rf "$c/cache"
  nginx -p "$c/" -c "$1" -g 'daemon on;' -e "$c/error.log"
  sleep 0.3
}

# HAProxy's certificate for 127.0.0.1, from the same authority.
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$c/edge-ext.cnf"
openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout "$c/edge-key.pem" -out "$c/edge-csr.pem" 2>/dev/null
openssl x509 -req -in "$c/edge-csr.pem" -CA "$c/ca.pem" -CAkey "$c/ca.key" -CAcreateserial \
  -days 2 -extfile "$c/edge-ext.cnf" -out "$c/edge-cert.pem" 2>/dev/null
cat "$c/edge-cert.pem" "$c/edge-key.pem" >"$c/edge.pem"
sed "s|/etc/haproxy/certs/quorvane.pem|$c/edge.pem|" deploy/haproxy/haproxy.cfg >"$work/haproxy.cfg"
grep -q "$c/edge.pem" "$work/haproxy.cfg"
https=(--cacert "$c/ca.pem")

declare -A rpid
start_replica() {  # start_replica N [APIHOST]
  local d=$work/r$1
  mkdir -p "$d"
  printf 'TemplateLocation = "%s"\nAPIHost = "%s"\nAdminAddress = "10.77.0.1%s:9180"\n' \
    "$checkout" "${2:-10.77.0.1:8444}" "$1" >"$d/config.toml"
  (cd "$d" && exec ip netns exec "r$1" env SSL_CERT_FILE="$c/ca.pem" "$bin" >>"$d/out.log" 2>>"$d/err.log") &
  rpid[$1]=$!
  pids+=("$!")
}
wait_ready() {  # wait_ready N: "/" answers (the server listens only then)
  for _ in $(seq 300); do
    curl -fsS -o /dev/null "http://10.77.0.1$1:8080/" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "replica r$1 did not start"; cat "$work/r$1/err.log"; return 1
}
stop_replica() {  # stop_replica N SIGNAL
  kill "-$2" "${rpid[$1]}"
  wait "${rpid[$1]}" 2>/dev/null || true
}
api_requests() { wc -l <"$mirror_log"; }

haproxy -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
pids+=("$!")
haproxy_stat() {  # the per-replica counters: name, status, sessions, retries, redispatches, 5xx
  python3 - <<'PY'
import csv, socket
s = socket.socket(socket.AF_UNIX)
s.settimeout(5)
s.connect("/run/haproxy/admin.sock")
s.sendall(b"show stat\n")
data = b""
while chunk := s.recv(65536):
    data += chunk
rows = csv.DictReader(data.decode().lstrip("# ").splitlines())
for r in rows:
    if r["pxname"] == "quorvane" and r["svname"].startswith("r"):
        print(f'  {r["svname"]}: {r["status"]:<5} sessions {r["stot"]:>6}, retries {r["wretr"]}, '
              f'redispatched {r["wredis"]}, 5xx {r["hrsp_5xx"]}, connection errors {r["econ"]}, response errors {r["eresp"]}')
PY
}
# wrk's count of failed requests: non-2xx/3xx answers plus socket errors.
wrk_failures() {
  python3 - "$1" <<'PY'
import re, sys
t = open(sys.argv[1]).read()
n = sum(int(x) for x in re.findall(r"(?:connect|read|write|timeout) (\d+)", t))
m = re.search(r"Non-2xx or 3xx responses: (\d+)", t)
print(n + (int(m.group(1)) if m else 0))
PY
}
run_wrk() {  # run_wrk SECONDS OUT
  wrk -t2 -c16 -d"$1"s --timeout 5s https://127.0.0.1/ >"$2" 2>&1
}
# Client addresses of their own for each round of 30 "/pagination", so that
# the edge's per-client limit (10 in 10 s) lets all of them through.
for i in 2 3 4 5 6 7; do ip addr add "127.0.0.$i/8" dev lo; done

# ---- 1. API requests with and without the cache ----
declare -A api_start api_page
failed=0
for mode in nocache cache; do
  conf=$c/nginx-nocache.conf
  [[ $mode == cache ]] && conf=$c/nginx.conf
  start_cache "$conf"
  before=$(api_requests)
  t0=$SECONDS
  for i in 1 2 3; do mkdir -p "$work/r$i" && echo "=== $mode" >>"$work/r$i/out.log"; done
  for i in 1 2 3; do start_replica "$i"; done
  for i in 1 2 3; do wait_ready "$i"; done
  started=$(api_requests)
  echo "3 replicas ready after $((SECONDS - t0)) s ($mode)"
  sleep 4     # HAProxy's checks (every 2 s) see the replicas up
  ok=0 slow=0 first=2
  [[ $mode == cache ]] && first=5
  for k in $(seq 30); do
    read -r code secs < <(curl -sS "${https[@]}" --interface "127.0.0.$((first + k % 3))" -o /dev/null -m 8 \
      -w '%{http_code} %{time_total}\n' https://127.0.0.1/pagination || true)
    [[ $code == 200 ]] && ok=$((ok + 1))
    awk -v t="$secs" 'BEGIN { exit !(t > 2) }' && slow=$((slow + 1))
  done
  after=$(api_requests)
  # A replica's own answers of 500 or slower than 2 s: HAProxy may have
  # retried them elsewhere, so the client saw none of it.
  bad=0
  for i in 1 2 3; do
    n=$(awk '/^=== / { n = 0 } /"\/pagination"/ && ($6 != 200 || $8 ~ /[0-9]s$/ && $8 + 0 > 2) { n++ } END { print n + 0 }' "$work/r$i/out.log")
    bad=$((bad + n))
  done
  for i in 1 2 3; do stop_replica "$i" TERM; done
  api_start[$mode]=$((started - before))
  api_page[$mode]=$((after - started))
  echo "API requests, $mode: start-up of 3 replicas ${api_start[$mode]}; 30 /pagination through HAProxy ${api_page[$mode]}"
  echo "  /pagination: $ok of 30 answered 200, $slow took over 2 s; the replicas' own log: $bad answers not 200 or over 2 s"
  if [[ $ok != 30 || $slow != 0 || $bad != 0 ]]; then
    echo "FAIL: /pagination through HAProxy ($mode)"; failed=1
  fi
done
sleep 4     # the stopped replicas are marked down

# ---- 2. the edge ----
for i in 1 2 3; do start_replica "$i"; done
for i in 1 2 3; do wait_ready "$i"; done
sleep 4
edge_fail=0
plain=$(curl -sS -o /dev/null -w '%{http_code} %{redirect_url}' http://127.0.0.1/pagination)
tls=$(curl -sS "${https[@]}" -o /dev/null -w '%{http_code} %{ssl_verify_result} %{http_version}' https://127.0.0.1/)
echo "== edge: http://127.0.0.1/pagination: $plain; https://127.0.0.1/: $tls (code, certificate check, HTTP version)"
[[ $plain == "301 https://127.0.0.1/pagination" && $tls == "200 0 "* ]] || { echo "FAIL: TLS at the edge"; edge_fail=1; }
codes=$(for _ in $(seq 12); do curl -sS "${https[@]}" -o /dev/null -w '%{http_code} ' https://127.0.0.1/pagination; done)
echo "  12 /pagination from one client at once: $codes"
[[ $codes == "200 200 200 200 200 200 200 200 200 200 429 429 " ]] || { echo "FAIL: the rate limit"; edge_fail=1; }
# A replica whose start-up fetch failed: it listens, with no Pokémon.
start_replica 4 10.77.0.1:1
wait_ready 4
sleep 5     # several health checks
for _ in $(seq 40); do curl -sS "${https[@]}" -o /dev/null "https://127.0.0.1/form/send-pagination?url=probe"; done
took=$(grep -c 'send-pagination' "$work/r4/out.log" || true)
others=$(cat "$work"/r[123]/out.log | grep -c 'send-pagination' || true)
echo "  r4 started with the API down: $(grep -o 'Listening on :8080 with [0-9]* Pokémon' "$work/r4/err.log"); of 40 requests it took $took, the others $others"
[[ $took == 0 && $others -ge 40 ]] || { echo "FAIL: a replica without its catalogue took traffic"; edge_fail=1; }
stop_replica 4 TERM
sleep 3

# ---- 3. faults under load (the cache on) ----
echo "== graceful: wrk 15 s, SIGTERM to r1 at 5 s"
run_wrk 15 "$work/wrk-term.txt" &
w=$!
sleep 5
kill -TERM "${rpid[1]}"
term_rc=0; wait "${rpid[1]}" || term_rc=$?
wait "$w"
grep -E 'requests in|Socket errors|Non-2xx|Requests/sec' "$work/wrk-term.txt" | sed 's/^/  /'
echo "  r1's exit status after SIGTERM: $term_rc"
term_fail=$(wrk_failures "$work/wrk-term.txt")
haproxy_stat

echo "== kill: wrk 20 s, SIGKILL to r2 at 5 s, r4 started at 8 s"
run_wrk 20 "$work/wrk-kill.txt" &
w=$!
sleep 5
kill -KILL "${rpid[2]}"
sleep 3
start_replica 4
t0=$SECONDS
wait_ready 4
echo "  r4 ready after $((SECONDS - t0)) s"
wait "$w"
grep -E 'requests in|Socket errors|Non-2xx|Requests/sec' "$work/wrk-kill.txt" | sed 's/^/  /'
kill_fail=$(wrk_failures "$work/wrk-kill.txt")
haproxy_stat
echo "  HAProxy's log of unusual exchanges (retries, errors; the client's address first):"
awk '$10 != "----" || $11 !~ /\/0$/ || $6 !~ /^(200|301|302|429)$/' "$work/haproxy.log" | sed 's/^/    /' | tail -20

mem=$(awk '/VmHWM|VmRSS/ {printf "%s %d MiB  ", $1, $2 / 1024}' "/proc/${rpid[3]}/status")
echo "  r3's memory after 35 s of load: $mem"

echo "== summary"
echo "failed requests: graceful stop $term_fail, SIGKILL $kill_fail"
echo "API requests without / with the cache: start-up of 3 replicas ${api_start[nocache]} / ${api_start[cache]}, 30 /pagination ${api_page[nocache]} / ${api_page[cache]}"
rc=$((failed | edge_fail))
[[ $term_fail == 0 && $term_rc == 0 ]] || { echo "FAIL: the graceful stop lost requests"; rc=1; }
(( kill_fail <= 16 )) || { echo "FAIL: the SIGKILL lost more requests than were in flight"; rc=1; }
(( api_page[cache] < api_page[nocache] && api_start[cache] < api_start[nocache] )) || { echo "FAIL: the cache did not cut the API requests"; rc=1; }
exit $rc
