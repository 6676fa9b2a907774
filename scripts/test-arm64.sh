#!/usr/bin/env bash
# The 64-bit ARM (aarch64) part of the test command, on an x86-64 machine:
# cross-builds the arm64 packages (cmake --workflow --preset package-arm64,
# into build/packages) and the arm64 build with its tests (preset arm64), then
# runs the unit tests and the emulated process tests under qemu-user (ctest
# labels unit and arm64), comparing bn3's results with those of the x86-64
# build in build/default. Set-up: scripts/setup.d/60-arm64-cross.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
step_prefix="arm64: "
if [[ "$(uname -m)" != x86_64 ]]; then
  echo "== arm64: skipped, the cross build is made on x86-64 machines (an ARM machine runs the ordinary tests)"
  exit 0
fi
step set-up
bash scripts/setup.d/60-arm64-cross.sh
step packages
cmake --workflow --preset package-arm64
ls build/packages/korvel-core_*_arm64.deb build/packages/korvel-core-*-linux-aarch64.tar.gz
step build with tests, and the tests under qemu-user
tree arm64
step done
