#!/usr/bin/env bash
# The long reliability proofs of the built server (build/ or $QUORVANE_BUILD),
# each bounded, on loopback inside a private network namespace. Prints one
# "proof: key=value ..." line per proof; docs/reliability.md holds the table.
#
#   bench/reliability/run.sh            every proof (about 5 minutes)
#   bench/reliability/run.sh wrk idle   only the named ones
#     wrk     wrk 60 s at 256 connections on "/": errors, p99, RSS at 10 s and end
#     slow    1,000 clients sending their head a byte a second, closed at 10 s,
#             and the p99 of ordinary requests meanwhile against unloaded
#     keep    1,000 idle keep-alive connections, closed at the 100 s idle time-out
#     limit   ulimit -n 256 and 1,000 clients at once: answers again after they leave
#     idle    10,000 idle keep-alive connections: KB each, RSS after they close
#     fds     descriptors and threads of an idle server
#     burst   memory after bursts: 50, 255 and 300 connections sending
#             0.9 MB heads, then 6 clients sending 31 MiB chunked bodies
#     bodies  100 clients x 32 MiB GET bodies to "/", then 200 x 32 MiB
#             multipart bodies to the form route: peak RSS, every one
#             answered, every form request on the access log
#     hostile   the hostile-input table through a real socket (its black-box test)
#     shutdown  SIGTERM with 50 requests in flight (its black-box test)
set -euo pipefail
cd "$(dirname "$0")/../.."
if [[ -z "${QV_IN_NETNS:-}" ]]; then
  QV_IN_NETNS=1 exec scripts/netns.sh "$0" "$@"
fi
build=${QUORVANE_BUILD:-$PWD/build}
bin=$build/cmd/quorvane/quorvane
clients="python3 $PWD/bench/reliability/clients.py"
[[ -x $bin ]] || { echo "not built: $bin" >&2; exit 1; }
proofs=${*:-fds idle limit slow keep wrk burst bodies hostile shutdown}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/site/web/templates/views"
echo '{{define "views/Pokemons.gohtml"}}home{{end}}' >"$work/site/web/templates/views/Pokemons.gohtml"
echo '{{define "views/PaginationPokemons.gohtml"}}page{{end}}' >"$work/site/web/templates/views/PaginationPokemons.gohtml"
printf 'TemplateLocation = "%s"\nAPIHost = "127.0.0.1:9"\n' "$work/site" >"$work/config.toml"

pid=
start() {  # start [shell prefix] [stdout file]: the server in $work, waits for its listening line
  : >"$work/err.log"
  (cd "$work" && eval "${1:-true}" >/dev/null && exec "$bin" >"${2:-/dev/null}" 2>"$work/err.log") &
  pid=$!
  for _ in $(seq 100); do grep -q Listening "$work/err.log" 2>/dev/null && return; sleep 0.1; done
  echo "server did not start: $(cat "$work/err.log")" >&2; exit 1
}
stop() { kill -TERM "$pid"; wait "$pid" || true; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$pid/status"; }
kv() { tr '\n' ' '; echo; }
pytest() {  # pytest ARGS: the summary line of black-box tests run against $build
  QUORVANE_BUILD=$build /usr/bin/python3 -m pytest -q -p no:cacheprovider "$@" 2>&1 | tail -1
}

for p in $proofs; do
  case $p in
    fds)
      start
      echo "fds: descriptors=$(ls /proc/$pid/fd | wc -l) threads=$(ls /proc/$pid/task | wc -l) cpus=$(nproc)"
      stop
      start 'taskset -pc 0 $BASHPID'
      echo "fds: one_cpu_descriptors=$(ls /proc/$pid/fd | wc -l) one_cpu_threads=$(ls /proc/$pid/task | wc -l)"
      stop ;;
    idle)
      start; echo "idle: $($clients idle "$pid" 10000 | kv)"; stop ;;
    limit)
      start "ulimit -n 256"; echo "limit: $($clients burst 1000 | kv)"; stop ;;
    slow)
      start
      base=$($clients probe 200 | kv)
      $clients slow 1000 15 >"$work/slow.out" &
      spid=$!
      sleep 2
      loaded=$($clients probe 200 | kv)
      wait $spid
      echo "slow: $(kv <"$work/slow.out") unloaded: $base loaded: $loaded"
      stop ;;
    keep)
      start; echo "keep: $($clients keep 1000 110 | kv)"; stop ;;
    wrk)
      start
      wrk -t4 -c256 -d60s --latency http://127.0.0.1:8080/ >"$work/wrk.out" &
      wpid=$!
      sleep 10; r10=$(rss)
      wait $wpid
      rend=$(rss)
      p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
      reqs=$(awk '/requests in/ {print $1}' "$work/wrk.out")
      errs=$(grep -E 'Socket errors|Non-2xx' "$work/wrk.out" | tr -s ' ' | tr '\n' ';' || true)
      echo "wrk: requests=$reqs p99=$p99 rss_10s_kb=$r10 rss_end_kb=$rend errors=${errs:-none}"
      stop ;;
    burst)
      start
      echo "burst heads: $($clients heads "$pid" 50 255 300 | kv)"
      echo "burst chunked: $($clients chunked "$pid" 6 31 | kv)"
      stop ;;
    bodies)
      start true "$work/access.log"
      echo "bodies get: $($clients bodies "$pid" 100 32 get | kv)"
      echo "bodies form: $($clients bodies "$pid" 200 32 form | kv) access_lines=$(grep -c 'send-pagination' "$work/access.log" || true)"
      stop ;;
    hostile)
      echo "hostile: $(pytest tests/blackbox/hardening/test_hostile_input.py)" ;;
    shutdown)
      echo "shutdown: $(pytest tests/blackbox/hardening/test_reliability.py -k sigterm)" ;;
    *) echo "unknown proof: $p" >&2; exit 2 ;;
  esac
done
