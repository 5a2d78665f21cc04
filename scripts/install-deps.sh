#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, when
# any is missing: apt-get as root, through sudo otherwise, nothing when all are
# present. Node packages for the browser test go to tests/browser/node_modules.
#   scripts/install-deps.sh          build and run
#   scripts/install-deps.sh --test   also everything the tests use
#   scripts/install-deps.sh --ops    also what the long operations scripts use
#                                    (scripts/clean-system-test.sh, deploy/test-replicas.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

pkgs=(cmake ninja-build g++ pkg-config libboost1.81-dev
      libcurl4-openssl-dev libsimdjson-dev libtomlplusplus-dev libfmt-dev
      libssl-dev libgtest-dev libgmock-dev libbenchmark-dev dpkg-dev libdeflate-dev libbrotli-dev)
test_pkgs=(python3-pytest python3-yaml openssl clang libclang-rt-14-dev nginx-light wrk chromium curl iproute2 nodejs haproxy)

ops_pkgs=(mmdebstrap systemd haproxy nginx-light wrk openssl curl iproute2)

want=("${pkgs[@]}")
if [[ "${1:-}" == "--test" ]]; then want+=("${test_pkgs[@]}"); fi
if [[ "${1:-}" == "--ops" ]]; then want+=("${ops_pkgs[@]}"); fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=()
  [[ $(id -u) -eq 0 ]] || SUDO=(sudo)
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [[ "${1:-}" == "--test" && -f tests/browser/package.json && ! -d tests/browser/node_modules/playwright-core ]]; then
  # Debian's nodejs comes without npm; other builds of nodejs bring their own.
  if ! command -v npm >/dev/null; then
    SUDO=()
    [[ $(id -u) -eq 0 ]] || SUDO=(sudo)
    "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm
  fi
  (cd tests/browser && npm install --no-audit --no-fund --silent)
fi
