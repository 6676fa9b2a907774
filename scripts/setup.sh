#!/usr/bin/env bash
# Installs every dependency and builds. Idempotent: a second run only checks.
set -euo pipefail
cd "$(dirname "$0")/.."

# A package counts as present when it is installed or an installed package
# provides it (npm comes with some builds of nodejs, which then conflict with
# Debian's npm).
provided=" $(dpkg-query -W -f='${db:Status-Abbrev}${Provides}\n' 2>/dev/null |
  sed -n 's/^ii *//p' | tr ',' '\n' | sed 's/(.*)//; s/ //g' | tr '\n' ' ') "
missing=()
while read -r pkg; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" && continue
  [[ $provided == *" $pkg "* ]] && continue
  missing+=("$pkg")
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
