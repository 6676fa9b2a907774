#!/usr/bin/env bash
# make-venv.sh VENV REQUIREMENTS: the Python environment VENV, made by
# Debian's Python 3.11 and installed from the pinned list REQUIREMENTS.
# Environments live in the set-up cache (cache.sh), one per list, pip and
# interpreter, and VENV is a link to the one that fits: a second clone, or a
# list changed back, links to what is there instead of installing again. An
# environment counts only once its installation has finished.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/setup.d/cache.sh
venv=$1
req=$2
pip_version=26.3
key=$({ cat "$req"; /usr/bin/python3 -VV; echo "pip $pip_version"; } | sha256sum | cut -c1-16)
store=$setup_cache/venvs/$(basename "$venv")-$key
# Without a cache to write to, the environment is made in place.
if ! mkdir -p "$setup_cache/venvs" 2>/dev/null || ! [[ -w $setup_cache/venvs ]]; then
  store=$venv
  mkdir -p "$(dirname "$venv")"
  if [[ -L $venv ]]; then rm "$venv"; fi
fi
# One clone installs; another that sets up at the same time waits for it.
(
  flock 9
  if ! cmp -s "$req" "$store/.complete"; then
    rm -rf "$store"
    /usr/bin/python3 -m venv "$store"
    "$store/bin/pip" install -q "pip==$pip_version"
    "$store/bin/pip" install -q -r "$req"
    cp "$req" "$store/.complete"
  fi
) 9>"$store.lock"
if [[ $store != "$venv" && "$(readlink "$venv" 2>/dev/null)" != "$store" ]]; then
  rm -rf "$venv"
  mkdir -p "$(dirname "$venv")"
  ln -s "$store" "$venv"
fi
