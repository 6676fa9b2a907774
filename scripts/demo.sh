#!/usr/bin/env bash
# Runs bn3 on generated recordings (replaced by a full analysis demo).
set -euo pipefail
cd "$(dirname "$0")/.."
build/default/korvel_core/bn3/bn3 --help || true
