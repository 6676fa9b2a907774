#!/usr/bin/env bash
# The format and lint checkers (.venv/lint): clang-format and ruff.
set -euo pipefail
exec bash "$(dirname "$0")/make-venv.sh" .venv/lint scripts/setup.d/lint-requirements.txt
