#!/usr/bin/env bash
# Installs what the build and the tests need. Idempotent: when everything is
# present it only checks and returns.
set -euo pipefail
cd "$(dirname "$0")/.."

PY="${PYTHON:-python3}"

APT_PACKAGES=(
  build-essential ninja-build ccache clang libclang-rt-14-dev
  libzstd-dev libxxhash-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libyaml-dev libmd4c-dev libre2-dev
  libcurl4-openssl-dev libssl-dev
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing system packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Python packages, pinned where the native build depends on the exact version.
if ! "$PY" scripts/check-python-deps.py requirements-dev.txt; then
  "$PY" -m pip install -q --disable-pip-version-check -r requirements-dev.txt
fi
