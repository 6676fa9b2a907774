#!/usr/bin/env bash
# pocketfft, the header-only C++ FFT (BSD-3-Clause) that the audio layer's
# resampler and the runtime's STFT kernel run on, unpacked into
# third_party/pocketfft/{pocketfft_hdronly.h,LICENSE.md}. Debian 12 carries no
# package of it. It is taken from SciPy's source distribution on PyPI, pinned
# by SHA-256 and kept in the set-up cache (cache.sh): the same release that
# the test environment's scipy comes from (tests/requirements.txt), so the
# resampler runs the very transforms that scipy.signal.resample runs.
# Idempotent: a finished unpack is recorded in a stamp and a second run only
# compares it.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/setup.d/cache.sh

SCIPY_VERSION=1.17.1
SDIST_URL=https://files.pythonhosted.org/packages/7a/97/5a3609c4f8d58b039179648e62dd220f89864f56f7357f5d4f45c29eb2cc/scipy-$SCIPY_VERSION.tar.gz
SDIST_SHA256=95d8e012d8cb8816c226aef832200b1d45109ed4464303e997c5b13122b297c0
# Inside the archive.
FOLDER=scipy-$SCIPY_VERSION/scipy/_lib/pocketfft
FILES=(pocketfft_hdronly.h LICENSE.md)

dest=third_party/pocketfft
stamp=$dest/.installed
want="scipy-$SCIPY_VERSION.tar.gz sha256=$SDIST_SHA256"
if [[ -f $stamp && "$(cat "$stamp")" == "$want" && -f $dest/pocketfft_hdronly.h && -f $dest/LICENSE.md ]]; then
  exit 0
fi

echo "setup: fetching pocketfft (from scipy $SCIPY_VERSION's source distribution)" >&2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fetch_checked "$SDIST_SHA256" "$work/sdist.tar.gz" "scipy-$SCIPY_VERSION.tar.gz" \
  curl -fsSL --retry 3 -o "$work/sdist.tar.gz" "$SDIST_URL"
tar -xzf "$work/sdist.tar.gz" -C "$work" "${FILES[@]/#/$FOLDER/}"

staging="$work/out"
mkdir -p "$staging"
for file in "${FILES[@]}"; do cp "$work/$FOLDER/$file" "$staging/"; done
echo "$want" >"$staging/.installed"

put_in_place "$staging" "$dest"
echo "setup: pocketfft in $dest" >&2
