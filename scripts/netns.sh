#!/usr/bin/env bash
# Runs a command in a private network namespace whose loopback is up, so that
# tests can use fixed ports (the server's 8080) without meeting other runs on
# this machine. Where namespaces are not available it runs the command as is.
set -euo pipefail
if unshare -n true 2>/dev/null; then
  exec unshare -n -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
