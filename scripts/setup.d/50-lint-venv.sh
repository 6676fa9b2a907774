#!/usr/bin/env bash
# The format and lint checkers (.venv/lint), installed from the pinned list in
# scripts/setup.d/lint-requirements.txt. Made again whenever that list changes.
set -euo pipefail
cd "$(dirname "$0")/../.."
venv=.venv/lint
req=scripts/setup.d/lint-requirements.txt
pip_version=26.3
stamp=$venv/.requirements
if [[ -f $stamp ]] && cmp -s "$req" "$stamp"; then exit 0; fi
/usr/bin/python3 -m venv "$venv"
"$venv/bin/pip" install -q "pip==$pip_version"
"$venv/bin/pip" install -q -r "$req"
cp "$req" "$stamp"
