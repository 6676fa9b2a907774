#!/usr/bin/env bash
# Installs every dependency and builds. Idempotent: a second run only checks.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
while read -r pkg; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done < scripts/setup.d/apt-packages.txt
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The numbered pieces each fetch one dependency that Debian 12 does not carry.
for piece in scripts/setup.d/[0-9]*.sh; do
  bash "$piece"
done

cmake --preset default >/dev/null
cmake --build --preset default
