#!/usr/bin/env bash
# Server builds against each other on "/", each beside nginx in the round
# next to it: see bench/site/ab.py.
#
#   bench/site/ab.sh old=/path/to/old/build new=build [name=build:VAR=VALUE,...]
#
# Runs inside scripts/netns.sh (innetns.sh), so port 8080 is private to this run.
exec "$(dirname "$0")/innetns.sh" ab.py "$@"
