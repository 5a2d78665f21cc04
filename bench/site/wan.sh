#!/usr/bin/env bash
# The WAN benchmark: the API mirror behind an emulated link (25 ms each way,
# 100 Mbit/s unless WAN_DELAY_MS / WAN_BANDWIDTH_MBIT say otherwise), the
# server and a reference Go client over it in the same run (bench/site/wan.py).
#
#   bench/site/wan.sh            (builds nothing: uses $QUORVANE_BUILD or build/)
#
# Runs inside scripts/netns.sh (innetns.sh); needs root (namespaces, taps),
# vde-switch, vde-wirefilter, nginx, wrk and golang-go. Takes about 2 minutes.
exec "$(dirname "$0")/innetns.sh" wan.py "$@"
