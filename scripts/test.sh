#!/usr/bin/env bash
# Builds and runs every test, then the unit and process tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
ctest --preset default
cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan
