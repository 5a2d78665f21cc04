#!/usr/bin/env bash
# Runs every fuzz target built in build-fuzz/ for the given number of seconds
# each (default 60), from its seed corpus in fuzz/<name>/corpus when present.
# fuzz/<name>/flags, when present, holds more libFuzzer flags for that target,
# one a line (such as -max_len=... and -dict=fuzz/<name>/<file>.dict).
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
  flags=()
  [[ -f "fuzz/$name/flags" ]] && mapfile -t flags < <(grep -v '^\s*\(#\|$\)' "fuzz/$name/flags")
  echo "fuzz: $bin for ${secs}s ${flags[*]}"
  "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "${flags[@]}" "$work" "${seeds[@]}" 2>"$work.log" || { tail -50 "$work.log"; exit 1; }
  grep -E 'stat::number_of_executed_units' "$work.log" || true
  rm -rf "$work" "$work.log"
done
((found)) || echo "fuzz: no targets built"
