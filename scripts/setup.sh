#!/usr/bin/env bash
# Installs every dependency and builds. Idempotent: a second run only checks.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/lib.sh

mapfile -t packages < <(sed 's/#.*//; s/[[:space:]]//g; /^$/d' scripts/setup.d/apt-packages.txt)
install_missing "" "${packages[@]}"

# The numbered pieces each fetch one dependency that Debian 12 does not carry.
for piece in scripts/setup.d/[0-9]*.sh; do
  bash "$piece"
done

cmake --preset default >/dev/null
cmake --build --preset default
