#!/usr/bin/env bash
# The amplification proof: 1,000 requests for the whole catalogue's slug sent
# and dropped at once while a client measures ordinary "/pagination"; the API
# requests they cause, the ordinary p99 and the server's peak memory
# (bench/site/amplify.py).
#
#   bench/site/amplify.sh        (builds nothing: uses $QUORVANE_BUILD or build/)
#
# Runs inside scripts/netns.sh (innetns.sh); needs nginx, openssl and wrk. Takes
# about 40 seconds.
exec "$(dirname "$0")/innetns.sh" amplify.py "$@"
