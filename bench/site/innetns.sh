#!/usr/bin/env bash
# Runs one of the site benchmarks, bench/site/SCRIPT.py, inside
# scripts/netns.sh (a private loopback: port 8080 and the mirror's port are
# this run's alone), with QUORVANE_BUILD set (build/ unless given).
#
#   bench/site/innetns.sh SCRIPT.py [ARGS...]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
if [[ -z "${QV_BENCH_IN_NETNS:-}" ]]; then
  QV_BENCH_IN_NETNS=1 exec "$root/scripts/netns.sh" "$0" "$@"
fi
export QUORVANE_BUILD="${QUORVANE_BUILD:-$root/build}"
script="$1"
shift
exec /usr/bin/python3 "$root/bench/site/$script" "$@"
