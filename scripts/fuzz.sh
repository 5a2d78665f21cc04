#!/usr/bin/env bash
# Runs every fuzz target built in build-fuzz/ for the given number of seconds
# each (default 60), from its seed corpus in fuzz/<name>/corpus when present.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
found=0
for bin in build-fuzz/fuzz/*/fuzz_*; do
  [[ -x "$bin" ]] || continue
  found=1
  name=$(basename "$(dirname "$bin")")
  work=$(mktemp -d)
  seeds=()
  [[ -d "fuzz/$name/corpus" ]] && seeds=("fuzz/$name/corpus")
  echo "fuzz: $bin for ${secs}s"
  "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "$work" "${seeds[@]}" 2>"$work.log" || { tail -50 "$work.log"; exit 1; }
  grep -E 'stat::number_of_executed_units' "$work.log" || true
  rm -rf "$work" "$work.log"
done
((found)) || echo "fuzz: no targets built"
