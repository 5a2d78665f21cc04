#!/usr/bin/env bash
# Runs the reference Go template engine (../shared/tools/gotemplate-oracle),
# building it once into build-oracle/. Arguments are the oracle's own.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
src="$root/../shared/tools/gotemplate-oracle"
bin="$root/build-oracle/gotemplate-oracle"
if [[ ! -x "$bin" || "$src/main.go" -nt "$bin" ]]; then
  command -v go >/dev/null || { echo "oracle: needs golang-go" >&2; exit 3; }
  mkdir -p "$root/build-oracle/src"
  cp "$src/main.go" "$src/go.mod" "$root/build-oracle/src/"
  (cd "$root/build-oracle/src" && GOFLAGS=-mod=mod GOCACHE="$root/build-oracle/cache" go build -o "$bin" .)
fi
exec "$bin" "$@"
