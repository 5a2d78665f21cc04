#!/usr/bin/env bash
# Catalogue fetch against the local API mirror (real data, HTTPS, HTTP/2):
# GetPokemons of a list page versus curl's parallel download of the same URLs,
# one after the other, 5 runs of each; medians, their ratio, the benchmark
# process's peak RSS and CPU time. For the whole catalogue (1154 details) and
# for a 20-entry list page.
#
#   bench/catalogue/run.sh [BUILD_DIR]      (default: build-fetch-bench, built here)
#   scripts/netns.sh bench/catalogue/run.sh  (a private loopback, so port 8443
#                                             is free whatever else runs)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build-fetch-bench}
RUNS=${RUNS:-5}
PORT=${PORT:-8443}
MIRROR=$ROOT/../shared/tools/pokeapi-mirror/mirror.py

if [ ! -x "$BUILD/bench/catalogue/catalogue_bench" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF >/dev/null
  cmake --build "$BUILD" -j 4 --target catalogue_bench >/dev/null
fi
BENCH=$BUILD/bench/catalogue/catalogue_bench

TMP=$(mktemp -d /tmp/catalogue-bench-XXXXXX)
chmod 755 "$TMP"  # nginx workers read the mirror under it
MDIR=$TMP/mirror
eval "$("$MIRROR" start --port "$PORT" --dir "$MDIR")"
trap '"$MIRROR" stop --dir "$MDIR"; rm -rf "$TMP"' EXIT
for v in HTTPS_PROXY https_proxy ALL_PROXY all_proxy; do unset $v; done
for _ in $(seq 50); do  # nginx may take a moment to listen
  curl -s -o /dev/null --cacert "$SSL_CERT_FILE" "https://$APIHOST/api/v2/pokemon/1/" && break
  sleep 0.2
done

median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
now() { date +%s.%N; }

one() {  # NAME LIST_URL
  local name=$1 url=$2
  # curl's config: the list and every details URL, all to /dev/null.
  curl -sS --cacert "$SSL_CERT_FILE" "$url" > "$TMP/list.json"
  /usr/bin/python3 - "$url" "$TMP/list.json" > "$TMP/urls.txt" <<'PY'
import json, sys
print(f'url = "{sys.argv[1]}"\noutput = "/dev/null"')
for r in json.load(open(sys.argv[2]))["results"]:
    print(f'url = "{r["url"]}"\noutput = "/dev/null"')
PY
  local n; n=$(grep -c '^url' "$TMP/urls.txt")
  : > "$TMP/curl.t"; : > "$TMP/ours.t"; : > "$TMP/ours.stats"
  for i in $(seq "$RUNS"); do
    t0=$(now)
    curl -s --cacert "$SSL_CERT_FILE" --http2 --parallel --parallel-max 1154 -K "$TMP/urls.txt" 2>/dev/null
    t1=$(now)
    echo "$t1 - $t0" | bc -l >> "$TMP/curl.t"
    t0=$(now)
    "$BENCH" "$url" > "$TMP/ours.out" 2> "$TMP/ours.err"
    t1=$(now)
    echo "$t1 - $t0" | bc -l >> "$TMP/ours.t"
    tail -1 "$TMP/ours.err" >> "$TMP/ours.stats"
    if [ -s "$TMP/ours.out" ]; then echo "failure lines:"; head -5 "$TMP/ours.out"; fi
  done
  local c o
  c=$(median < "$TMP/curl.t"); o=$(median < "$TMP/ours.t")
  echo "== $name: $n URLs, $RUNS runs each"
  echo "curl --http2 --parallel   median ${c} s   (runs: $(tr '\n' ' ' < "$TMP/curl.t"))"
  echo "GetPokemons (process)     median ${o} s   (runs: $(tr '\n' ' ' < "$TMP/ours.t"))"
  printf 'ratio ours/curl           %.2f\n' "$(echo "$o / $c" | bc -l)"
  echo "GetPokemons in-process figures, per run:"
  sed 's/^/  /' "$TMP/ours.stats"
  printf 'peak RSS median           %s kB\n' "$(sed 's/.*maxrss_kb=//' "$TMP/ours.stats" | median)"
  printf 'CPU time median           %s s\n' "$(sed 's/.*cpu_s=\([0-9.]*\).*/\1/' "$TMP/ours.stats" | median)"
}

one "whole catalogue" "https://$APIHOST/api/v2/pokemon/?offset=0&limit=1154"
one "first list page" "https://$APIHOST/api/v2/pokemon?offset=0&limit=20"
