#!/usr/bin/env bash
# Bytes on the wire against the local API mirror, from its access log (the
# last field of each line is the body bytes sent): GetPokemons of the whole
# catalogue and of one 20-entry list page, beside the same URLs fetched by
# curl raw (no Accept-Encoding) and by curl --compressed (gzip answers).
#
#   scripts/netns.sh bench/catalogue/wire.sh [BUILD_DIR]   (default: build-fetch-bench)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build-fetch-bench}
PORT=${PORT:-8443}
MIRROR=$ROOT/../shared/tools/pokeapi-mirror/mirror.py

if [ ! -x "$BUILD/bench/catalogue/catalogue_bench" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF >/dev/null
  cmake --build "$BUILD" -j 4 --target catalogue_bench >/dev/null
fi
BENCH=$BUILD/bench/catalogue/catalogue_bench

TMP=$(mktemp -d /tmp/catalogue-wire-XXXXXX)
chmod 755 "$TMP"
MDIR=$TMP/mirror
eval "$("$MIRROR" start --port "$PORT" --dir "$MDIR")"
trap '"$MIRROR" stop --dir "$MDIR"; rm -rf "$TMP"' EXIT
for v in HTTPS_PROXY https_proxy ALL_PROXY all_proxy; do unset $v; done
for _ in $(seq 50); do
  curl -s -o /dev/null --cacert "$SSL_CERT_FILE" "https://$APIHOST/api/v2/pokemon/1/" && break
  sleep 0.2
done

# The body bytes the mirror has sent since the log held `from` lines.
sent() { tail -n +"$(( $1 + 1 ))" "$MIRROR_LOG" | awk '{s += $NF} END {print s + 0}'; }
lines() { wc -l < "$MIRROR_LOG"; }

one() {  # NAME LIST_URL
  local name=$1 url=$2
  curl -sS --cacert "$SSL_CERT_FILE" "$url" > "$TMP/list.json"
  /usr/bin/python3 - "$url" "$TMP/list.json" > "$TMP/urls.txt" <<'PY'
import json, sys
print(f'url = "{sys.argv[1]}"\noutput = "/dev/null"')
for r in json.load(open(sys.argv[2]))["results"]:
    print(f'url = "{r["url"]}"\noutput = "/dev/null"')
PY
  local m raw gz ours
  m=$(lines); curl -s --cacert "$SSL_CERT_FILE" --http2 --parallel --parallel-max 100 -K "$TMP/urls.txt" 2>/dev/null; raw=$(sent "$m")
  m=$(lines); curl -s --compressed --cacert "$SSL_CERT_FILE" --http2 --parallel --parallel-max 100 -K "$TMP/urls.txt" 2>/dev/null; gz=$(sent "$m")
  m=$(lines); "$BENCH" "$url" > "$TMP/ours.out" 2>/dev/null; ours=$(sent "$m")
  if [ -s "$TMP/ours.out" ]; then echo "failure lines:"; head -5 "$TMP/ours.out"; fi
  echo "== $name: $(grep -c '^url' "$TMP/urls.txt") requests"
  echo "raw answers (curl)            $raw bytes"
  echo "gzip answers (curl)           $gz bytes"
  echo "GetPokemons                   $ours bytes"
  printf 'GetPokemons / gzip            %.3f\n' "$(echo "$ours / $gz" | bc -l)"
  printf 'GetPokemons / raw             %.4f\n' "$(echo "$ours / $raw" | bc -l)"
}

one "whole catalogue" "https://$APIHOST/api/v2/pokemon/?offset=0&limit=1154"
one "first list page" "https://$APIHOST/api/v2/pokemon?offset=0&limit=20"
