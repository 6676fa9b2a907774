#!/usr/bin/env bash
# ONNX Runtime's licence and third-party notices, which the installed bundle
# and the Debian package carry beside the library. The npm package that the
# library comes from holds neither, so they are taken from the Python wheel of
# the same release (PyPI), pinned by SHA-256 and kept in the set-up cache,
# into third_party/onnxruntime-notices.
# The release is asked of the unpacked library itself. Runs after the test
# environment exists (its pip downloads the wheel); idempotent.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/setup.d/cache.sh

# Release -> SHA-256 of its CPython 3.11 x86-64 wheel.
declare -A WHEEL_SHA256=(
  [1.22.0]=b978aa63a9a22095479c38371a9b359d4c15173cbb164eaad5f2cd27d666aa65
  [1.30.0]=fd54b314ea385bcecac69ab431f020ba503e3878dad4ebb645fec5a24b041242
  [1.31.1]=5752bd508126ae7c49894d3b9d2e83f0c3d487319246d04c444b393308d7ad7f
)

ort=third_party/onnxruntime
dest=third_party/onnxruntime-notices
python=.venv/test/bin/python

# Nothing to do when the set-up of ONNX Runtime keeps them itself.
for kept in "$ort" "$ort/share/doc/onnxruntime"; do
  if [[ -f $kept/LICENSE && -f $kept/ThirdPartyNotices.txt ]]; then exit 0; fi
done

version=$("$python" - "$ort/lib/libonnxruntime.so.1" <<'PY'
import ctypes, sys
class ApiBase(ctypes.Structure):
    _fields_ = [("GetApi", ctypes.c_void_p), ("GetVersionString", ctypes.CFUNCTYPE(ctypes.c_char_p))]
lib = ctypes.CDLL(sys.argv[1])
lib.OrtGetApiBase.restype = ctypes.POINTER(ApiBase)
print(lib.OrtGetApiBase().contents.GetVersionString().decode())
PY
)
if [[ -f $dest/.version && "$(cat "$dest/.version")" == "$version" \
      && -f $dest/LICENSE && -f $dest/ThirdPartyNotices.txt ]]; then
  exit 0
fi
sha=${WHEEL_SHA256[$version]:-}
if [[ -z $sha ]]; then
  echo "setup: no pinned onnxruntime wheel for ONNX Runtime $version; add its SHA-256 to $0" >&2
  exit 1
fi

echo "setup: fetching the licence texts of ONNX Runtime $version" >&2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Always the x86-64 wheel, whose digest is pinned: an ARM machine's pip would
# pick its own, and the texts are the same in both.
fetch_wheel() {
  "$python" -m pip download -q --no-deps --only-binary=:all: --platform manylinux_2_28_x86_64 --require-hashes \
    -r /dev/stdin -d "$work/wheel" <<<"onnxruntime==$version --hash=sha256:$sha"
  local downloaded=("$work"/wheel/onnxruntime-*.whl)
  mv "${downloaded[0]}" "$wheel"
}
wheel=$work/onnxruntime.whl
fetch_checked "$sha" "$wheel" "the onnxruntime $version wheel" fetch_wheel
mkdir -p "$work/out"
"$python" - "$wheel" "$work/out" <<'PY'
import os, sys, zipfile
wheel, target = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(wheel) as z:
    for name in ("LICENSE", "ThirdPartyNotices.txt"):
        with open(os.path.join(target, name), "wb") as out:
            out.write(z.read(f"onnxruntime/{name}"))
PY
echo "$version" >"$work/out/.version"
put_in_place "$work/out" "$dest"
