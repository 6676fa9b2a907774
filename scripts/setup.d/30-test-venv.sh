#!/usr/bin/env bash
# The Python environment of the tests (.venv/test): pytest, model generation
# (onnx) and the Python library birdnet that the parity tests compare against.
set -euo pipefail
exec bash "$(dirname "$0")/make-venv.sh" .venv/test tests/requirements.txt
