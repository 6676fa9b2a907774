#!/usr/bin/env bash
# What the arm64 (aarch64) cross build and its emulated tests need on an x86-64
# Debian 12 machine: the cross compiler, the arm64 builds of the libraries the
# programs and tests link (through multiarch: `dpkg --add-architecture arm64`,
# so Debian's own arm64 packages are used as on an ARM machine), qemu-user to
# run the result, and the arm64 ONNX Runtime in third_party/onnxruntime-arm64.
# An ARM machine builds natively instead and needs none of it. Idempotent: a
# second run only asks dpkg.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh

[[ "$(uname -m)" == x86_64 ]] || exit 0

# Packages of this machine's architecture, then arm64 ones (the -dev packages
# bring their libraries and the arm64 C library).
native=(crossbuild-essential-arm64 qemu-user)
foreign=(libsndfile1-dev libmpg123-dev libcurl4-openssl-dev libmd-dev libpython3.11-dev
  libgtest-dev libgmock-dev)

# dpkg needs to know the architecture before apt can look for its packages.
dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
install_missing "for the arm64 build" "${native[@]}" "${foreign[@]/%/:arm64}"

bash scripts/setup.d/20-onnxruntime.sh arm64 third_party/onnxruntime-arm64
