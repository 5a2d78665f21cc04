#!/usr/bin/env bash
# The WAN benchmark: the API mirror behind an emulated link (25 ms each way,
# 100 Mbit/s unless WAN_DELAY_MS / WAN_BANDWIDTH_MBIT say otherwise), the
# server and a reference Go client over it in the same run (bench/site/wan.py).
#
#   bench/site/wan.sh            (builds nothing: uses $QUORVANE_BUILD or build/)
#
# Runs itself inside scripts/netns.sh; needs root (namespaces, taps),
# vde-switch, vde-wirefilter, nginx, wrk and golang-go. Takes about 2 minutes.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
if [[ -z "${QV_BENCH_IN_NETNS:-}" ]]; then
  QV_BENCH_IN_NETNS=1 exec "$root/scripts/netns.sh" "$0" "$@"
fi
export QUORVANE_BUILD="${QUORVANE_BUILD:-$root/build}"
exec /usr/bin/python3 "$root/bench/site/wan.py" "$@"
