#!/usr/bin/env bash
# The amplification proof: 1,000 requests for the whole catalogue's slug sent
# and dropped at once while a client measures ordinary "/pagination"; the API
# requests they cause, the ordinary p99 and the server's peak memory
# (bench/site/amplify.py).
#
#   bench/site/amplify.sh        (builds nothing: uses $QUORVANE_BUILD or build/)
#
# Runs itself inside scripts/netns.sh; needs nginx, openssl and wrk. Takes
# about 40 seconds.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
if [[ -z "${QV_BENCH_IN_NETNS:-}" ]]; then
  QV_BENCH_IN_NETNS=1 exec "$root/scripts/netns.sh" "$0" "$@"
fi
export QUORVANE_BUILD="${QUORVANE_BUILD:-$root/build}"
exec /usr/bin/python3 "$root/bench/site/amplify.py" "$@"
