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
. "$ROOT/bench/catalogue/mirror.sh"

median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
now() { date +%s.%N; }

one() {  # NAME LIST_URL
  local name=$1 url=$2
  urls_config "$url"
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
