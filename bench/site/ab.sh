#!/usr/bin/env bash
# Server builds against each other on "/", each beside nginx in the round
# next to it: see bench/site/ab.py.
#
#   bench/site/ab.sh old=/path/to/old/build new=build [name=build:VAR=VALUE,...]
#
# Runs itself inside scripts/netns.sh, so port 8080 is private to this run.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
if [[ -z "${QV_BENCH_IN_NETNS:-}" ]]; then
  QV_BENCH_IN_NETNS=1 exec "$root/scripts/netns.sh" "$0" "$@"
fi
exec /usr/bin/python3 "$root/bench/site/ab.py" "$@"
