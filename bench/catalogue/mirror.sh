# Sourced by the catalogue benchmarks (run.sh, wire.sh) once they have set
# ROOT, BUILD and PORT: builds catalogue_bench into BUILD when it is missing
# (BENCH names it), starts the local API mirror on PORT under the temporary
# directory TMP (both stopped and removed on exit), and waits until the
# mirror answers. The mirror's start sets APIHOST, SSL_CERT_FILE and
# MIRROR_LOG.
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

# urls_config LIST_URL: writes $TMP/urls.txt, curl's config that fetches the
# list at LIST_URL and every details URL it names, each to /dev/null.
urls_config() {
  curl -sS --cacert "$SSL_CERT_FILE" "$1" > "$TMP/list.json"
  /usr/bin/python3 - "$1" "$TMP/list.json" > "$TMP/urls.txt" <<'PY'
import json, sys
print(f'url = "{sys.argv[1]}"\noutput = "/dev/null"')
for r in json.load(open(sys.argv[2]))["results"]:
    print(f'url = "{r["url"]}"\noutput = "/dev/null"')
PY
}
