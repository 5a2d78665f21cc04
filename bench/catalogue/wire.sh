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
. "$ROOT/bench/catalogue/mirror.sh"

# The body bytes the mirror has sent since the log held `from` lines.
sent() { tail -n +"$(( $1 + 1 ))" "$MIRROR_LOG" | awk '{s += $NF} END {print s + 0}'; }
lines() { wc -l < "$MIRROR_LOG"; }

one() {  # NAME LIST_URL
  local name=$1 url=$2
  urls_config "$url"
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
