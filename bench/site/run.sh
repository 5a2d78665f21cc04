#!/usr/bin/env bash
# Site benchmarks against the local API mirror (shared/tools/pokeapi-mirror):
# start-up with the whole catalogue, "/" throughput, "/pagination" latency and
# memory under load, each printed beside its reference from the same run.
#
#   bench/site/run.sh            (builds nothing: uses $QUORVANE_BUILD or build/)
#
# Runs itself inside scripts/netns.sh, so port 8080 is private to this run.
# Needs nginx, openssl, curl (HTTP/2), wrk, and golang-go for the oracle.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
if [[ -z "${QV_BENCH_IN_NETNS:-}" ]]; then
  QV_BENCH_IN_NETNS=1 exec "$root/scripts/netns.sh" "$0" "$@"
fi
export QUORVANE_BUILD="${QUORVANE_BUILD:-$root/build}"
exec /usr/bin/python3 "$root/bench/site/bench.py" "$@"
