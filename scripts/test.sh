#!/usr/bin/env bash
# Checks the formatting (clang-format, ruff), builds and runs every test, then
# runs the unit and process tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the tests of the threaded acoustic pipeline
# (label pipeline) under ThreadSanitizer, runs a short libFuzzer search over
# the audio layer (Clang, with ASan and UBSan), and builds everything with
# Clang (its tests are not run). Warnings fail every build.
set -euo pipefail
cd "$(dirname "$0")/.."
step() { echo "== $* ($(date +%T), ${SECONDS}s)"; }
step set-up and default build
bash scripts/setup.sh
step format check
bash scripts/format.sh --check
step tests
ctest --preset default
step AddressSanitizer and UBSan
cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan
step Clang build
cmake --preset clang >/dev/null
cmake --build --preset clang
step ThreadSanitizer
cmake --preset tsan >/dev/null
cmake --build --preset tsan
ctest --preset tsan
step libFuzzer smoke run of the audio layer
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
ctest --preset fuzz
bash scripts/test-arm64.sh
step done
