#!/usr/bin/env bash
# Builds the benchmark data (once) and runs the benchmark against the
# reference engine: the home page, then each small template.
#   bench/template/run.sh [BUILD_DIR] [SECONDS] [home|small|all]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
secs="${2:-2}"
which="${3:-all}"
bench="$build/bench/template/bench_template"
data="$build/bench/template/home.json"
small="$build/bench/template/small"
if [[ "$which" != small ]]; then
  if [[ ! -f "$data" ]]; then
    /usr/bin/python3 "$root/bench/template/make_data.py" "$root/../shared/pokeapi/catalogue.tar.gz" 1150 "$data"
  fi
  echo "== home page"
  "$bench" --data "$data" --oracle "$root/scripts/oracle.sh" --seconds "$secs" \
    "$root/bench/template/templates/home.gohtml" "$root/bench/template/templates/layout.gohtml"
fi
if [[ "$which" != home ]]; then
  /usr/bin/python3 "$root/bench/template/make_small_data.py" "$small"
  for t in "$root"/bench/template/small/*.gohtml; do
    n="$(basename "$t" .gohtml)"
    echo "== small template $n"
    "$bench" --as generic --data "$small/$n.json" --oracle "$root/scripts/oracle.sh" --seconds "$secs" "$t"
  done
fi
