#!/usr/bin/env bash
# make-venv.sh VENV REQUIREMENTS: the Python environment VENV, made by
# Debian's Python 3.11 and installed from the pinned list REQUIREMENTS. It is
# made again whenever that list changes, and left alone otherwise.
set -euo pipefail
cd "$(dirname "$0")/../.."
venv=$1
req=$2
pip_version=26.3
stamp=$venv/.requirements
if [[ -f $stamp ]] && cmp -s "$req" "$stamp"; then exit 0; fi
/usr/bin/python3 -m venv "$venv"
"$venv/bin/pip" install -q "pip==$pip_version"
"$venv/bin/pip" install -q -r "$req"
cp "$req" "$stamp"
