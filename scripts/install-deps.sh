#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, when
# any is missing: apt-get as root, through sudo otherwise, nothing when all are
# present. Everything comes from Debian's archive (the browser test drives
# Chromium through python3-selenium and chromium-driver; nothing from npm).
#   scripts/install-deps.sh          build and run
#   scripts/install-deps.sh --test   also everything the tests use
#   scripts/install-deps.sh --demo   also the API mirror of `make demo`
#   scripts/install-deps.sh --ops    also what the long operations scripts use
#                                    (scripts/clean-system-test.sh, deploy/test-replicas.sh)
# Flags may be combined. apt-get's own messages are shown, errors included.
set -euo pipefail
cd "$(dirname "$0")/.."

pkgs=(cmake ninja-build g++ pkg-config libboost1.81-dev
      libcurl4-openssl-dev libsimdjson-dev libtomlplusplus-dev libfmt-dev
      libssl-dev libgtest-dev libgmock-dev libbenchmark-dev dpkg-dev libdeflate-dev libbrotli-dev
      zlib1g-dev libzstd-dev
      file)
test_pkgs=(python3-pytest python3-yaml python3-selenium chromium chromium-driver openssl clang
           libclang-rt-14-dev nginx-light wrk curl iproute2 haproxy)
demo_pkgs=(python3 nginx-light openssl)
ops_pkgs=(mmdebstrap systemd haproxy nginx-light wrk openssl curl iproute2 lintian)

want=("${pkgs[@]}")
for flag in "$@"; do
  case "$flag" in
    --test) want+=("${test_pkgs[@]}") ;;
    --demo) want+=("${demo_pkgs[@]}") ;;
    --ops) want+=("${ops_pkgs[@]}") ;;
    *) echo "install-deps: unknown flag $flag (--test, --demo, --ops)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=()
  [[ $(id -u) -eq 0 ]] || SUDO=(sudo)
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
