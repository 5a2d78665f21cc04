#!/usr/bin/env bash
# The HTTPS client's memory whatever the API sends: one GetPokemons call
# (catalogue_bench) against the fake API (tests/fakeapi) for each hostile
# answer, with the process's peak resident memory, its wall time and the
# number of failure lines it printed. Stops by itself: every call is bounded
# by the client's 30 s and by `timeout`; the fake API is stopped by its pid.
#
#   bench/client-memory/run.sh [BUILD_DIR]   (default: build-client-memory, built here)
#
# Cases: a details body announced as 2 GB; two details bodies that never end;
# a list page of 10^6 entries whose details come over HTTP/2.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build-client-memory}
ENTRIES=${ENTRIES:-1000000}
if [ ! -x "$BUILD/bench/catalogue/catalogue_bench" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF >/dev/null
  cmake --build "$BUILD" -j 4 --target catalogue_bench >/dev/null
fi
BENCH=$BUILD/bench/catalogue/catalogue_bench

TMP=$(mktemp -d /tmp/client-memory-XXXXXX)
FAKE_PID=
cleanup() {
  if [ -n "$FAKE_PID" ]; then kill "$FAKE_PID" 2>/dev/null || true; wait "$FAKE_PID" 2>/dev/null || true; fi
  rm -rf "$TMP"
}
trap cleanup EXIT
mkdir -p "$TMP/fixtures/lists" "$TMP/ca"
H='https://{{HOST}}'
echo '{"name":"d","weight":1}' > "$TMP/fixtures/d"
echo "{\"count\":1,\"results\":[{\"name\":\"big\",\"url\":\"$H/big/2147483648\"}]}" > "$TMP/fixtures/lists/big.json"
echo "{\"count\":2,\"results\":[{\"name\":\"a\",\"url\":\"$H/endless\"},{\"name\":\"b\",\"url\":\"$H/endless\"}]}" \
  > "$TMP/fixtures/lists/endless.json"
/usr/bin/python3 - "$ENTRIES" "$TMP/fixtures/lists/million.json" <<'PY'
import sys
n, path = int(sys.argv[1]), sys.argv[2]
with open(path, "w") as f:
    f.write('{"count":%d,"results":[' % n)
    f.write(",".join(['{"name":"","url":"https://{{HOST}}/d"}'] * n))
    f.write("]}")
PY

/usr/bin/python3 "$ROOT/tests/fakeapi/fakeapi.py" --port 0 --fixtures "$TMP/fixtures" --dir "$TMP/ca" \
  > "$TMP/line" 2>/dev/null &
FAKE_PID=$!
for _ in $(seq 300); do [ -s "$TMP/line" ] && break; sleep 0.1; done
read -r PORT CA _ H2PORT < "$TMP/line"
export SSL_CERT_FILE=$CA
for v in HTTPS_PROXY https_proxy ALL_PROXY all_proxy; do unset $v; done

one() {  # NAME URL
  local t0 t1
  t0=$(date +%s.%N)
  timeout 120 "$BENCH" "$2" > "$TMP/out" 2> "$TMP/err" || true
  t1=$(date +%s.%N)
  local stats; stats=$(tail -1 "$TMP/err")
  local rss; rss=$(sed 's/.*maxrss_kb=//' <<< "$stats")
  printf '%-40s wall %6.1f s   peak RSS %8.1f MB   failure lines %8d\n' "$1" \
    "$(echo "$t1 - $t0" | bc -l)" "$(echo "$rss / 1024" | bc -l)" "$(wc -l < "$TMP/out")"
  grep -m 2 -v '^unexpected end of JSON input$' "$TMP/out" | cut -c 1-160 | sed 's/^/    e.g. /' || true
}

echo "fake API on 127.0.0.1:$PORT (HTTP/1.1) and :$H2PORT (HTTP/2); $(nproc) CPUs"
one "details body announced as 2 GB" "https://127.0.0.1:$PORT/lists/big.json"
one "two endless details bodies" "https://127.0.0.1:$PORT/lists/endless.json"
one "list of $ENTRIES entries (HTTP/2)" "https://127.0.0.1:$H2PORT/lists/million.json"
