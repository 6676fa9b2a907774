#!/usr/bin/env bash
# The gate: checks the formatting (clang-format, ruff), builds and runs every
# test in the default tree, then builds a second tree with Clang,
# AddressSanitizer and UBSan (which also proves that Clang builds everything
# without warnings) and runs the unit, process and fuzz tests there (a short
# libFuzzer search over the audio layer), and runs the tests of the threaded
# acoustic pipeline (label pipeline) under ThreadSanitizer. Tests labelled
# slow run in the default tree only; no sanitizer tree builds the benchmarks.
# Warnings fail every build.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
step set-up and default build
bash scripts/setup.sh
step format check
bash scripts/format.sh --check
step tests
ctest --preset default
step Clang with AddressSanitizer and UBSan, and the libFuzzer smoke run
tree asan
step ThreadSanitizer
tree tsan
bash scripts/test-arm64.sh
step done
