#!/usr/bin/env bash
# Builds the home page record from the catalogue archive (once) and runs the
# benchmark against the reference engine.
#   bench/template/run.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
secs="${2:-2}"
data="$build/bench/template/home.json"
if [[ ! -f "$data" ]]; then
  /usr/bin/python3 "$root/bench/template/make_data.py" "$root/../shared/pokeapi/catalogue.tar.gz" 1150 "$data"
fi
exec "$build/bench/template/bench_template" --data "$data" --oracle "$root/scripts/oracle.sh" --seconds "$secs" \
  "$root/bench/template/templates/home.gohtml" "$root/bench/template/templates/layout.gohtml"
