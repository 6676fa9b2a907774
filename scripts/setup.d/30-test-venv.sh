#!/usr/bin/env bash
# The Python environment of the tests: pytest, model generation (onnx) and the
# reference library that the parity tests compare against.
set -euo pipefail
cd "$(dirname "$0")/../.."
venv=.venv/test
req=tests/requirements.txt
stamp=$venv/.requirements
if [[ -f $stamp ]] && cmp -s "$req" "$stamp"; then exit 0; fi
/usr/bin/python3 -m venv "$venv"
"$venv/bin/pip" install -q --upgrade pip
"$venv/bin/pip" install -q -r "$req"
cp "$req" "$stamp"
