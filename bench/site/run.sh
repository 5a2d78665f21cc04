#!/usr/bin/env bash
# Site benchmarks against the local API mirror (shared/tools/pokeapi-mirror):
# start-up with the whole catalogue, "/" throughput, "/pagination" latency and
# memory under load, each printed beside its reference from the same run.
#
#   bench/site/run.sh            (builds nothing: uses $QUORVANE_BUILD or build/)
#
# Runs inside scripts/netns.sh (innetns.sh), so port 8080 is private to this run.
# Needs nginx, openssl, curl (HTTP/2), wrk, and golang-go for the oracle.
exec "$(dirname "$0")/innetns.sh" bench.py "$@"
