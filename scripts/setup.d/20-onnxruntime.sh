#!/usr/bin/env bash
# ONNX Runtime for the native model library, unpacked into
# third_party/onnxruntime/{include,lib} for this machine's CPU, or with
# arguments `ARCH DEST` (ARCH x64 or arm64) into DEST: the arm64 cross build
# takes its copy into third_party/onnxruntime-arm64 (60-arm64-cross.sh).
# Debian 12 carries no package, so:
#   headers: Debian 13's libonnxruntime-dev at a pinned version, fetched with apt
#            against a private package list (the system's sources and state
#            are left untouched);
#   library: the prebuilt CPU libonnxruntime.so.1 shipped inside the npm package
#            onnxruntime-node (taken from the tarball; no install script runs).
# The C API is versioned, so headers of an older release work with a newer
# library; the check below refuses the opposite. Idempotent: a finished unpack
# is recorded in a stamp and a second run only compares it.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/setup.d/cache.sh

ORT_NODE_VERSION=1.31.1
# The npm package's folder name for each CPU -> SHA-256 of its library.
declare -A ORT_LIBRARY_SHA256=(
  [x64]=f19a4da48c4c65e0cdccff82354482f657fa91a3455b66174195b94ca55b0e6f
  [arm64]=152fb7d2f4f06acc5a38627fbca3e56ba2a9b984cb060d2ac500ac272afbb9ba
)
# A stable release's package: its version stays in the archive for the
# release's life, unlike testing's or unstable's.
HEADER_SUITE=trixie
HEADER_PACKAGE=libonnxruntime-dev
HEADER_VERSION=1.21.0+dfsg-1
HEADER_SHA256=14f7d959d5deacbcf1504830d4189f91fc67382b399ed9ae9d3aa9c4050ced08

case "$(uname -m)" in
  aarch64) native=arm64 ;;
  *) native=x64 ;;
esac
arch=${1:-$native}
dest=${2:-third_party/onnxruntime}
library_sha256=${ORT_LIBRARY_SHA256[$arch]:-}
[[ -n $library_sha256 ]] || { echo "setup: no ONNX Runtime library pinned for CPU '$arch'" >&2; exit 1; }
stamp=$dest/.installed
want="onnxruntime-node=$ORT_NODE_VERSION headers=$HEADER_SUITE/$HEADER_PACKAGE=$HEADER_VERSION"
# The x86-64 copy keeps the stamp it always had.
[[ $arch == x64 ]] || want="$want cpu=$arch"
if [[ -f $stamp && "$(cat "$stamp")" == "$want" && -f $dest/lib/libonnxruntime.so.1 \
      && -f $dest/include/onnxruntime_cxx_api.h ]]; then
  exit 0
fi

echo "setup: fetching ONNX Runtime ($want)" >&2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Headers, from the set-up cache when a checked copy is there.
fetch_header_deb() {
  mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/download"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $HEADER_SUITE main" \
    >"$work/apt/sources.list"
  local apt_private=(
    -o "Dir::Etc::SourceList=$work/apt/sources.list"
    -o "Dir::Etc::SourceParts=/dev/null"
    -o "Dir::State::Lists=$work/apt/lists"
    -o "Dir::Cache=$work/apt/cache"
    -o "Dir::State::status=/dev/null"
    -o "APT::Sandbox::User=root"
    -o "APT::Architecture=amd64"
    -o "Acquire::Retries=3"
  )
  apt-get "${apt_private[@]}" update -qq
  (cd "$work/download" && apt-get "${apt_private[@]}" download -qq "$HEADER_PACKAGE=$HEADER_VERSION")
  local downloaded=("$work"/download/*.deb)
  mv "${downloaded[0]}" "$header_deb"
}
header_deb=$work/$HEADER_PACKAGE.deb
fetch_checked "$HEADER_SHA256" "$header_deb" "$HEADER_PACKAGE $HEADER_VERSION" fetch_header_deb
dpkg-deb -x "$header_deb" "$work/deb-root"
header_dir="$work/deb-root/usr/include/onnxruntime"
[[ -f $header_dir/onnxruntime_cxx_api.h ]] || { echo "setup: no ONNX Runtime headers in $HEADER_PACKAGE" >&2; exit 1; }

# Library, likewise.
fetch_library() {
  command -v npm >/dev/null || { echo "setup: npm is needed to fetch ONNX Runtime" >&2; exit 1; }
  (cd "$work" && npm pack --silent "onnxruntime-node@$ORT_NODE_VERSION" >/dev/null)
  tar -xzf "$work/onnxruntime-node-$ORT_NODE_VERSION.tgz" -C "$work" "package/bin/napi-v6/linux/$arch/libonnxruntime.so.1"
  mv "$work/package/bin/napi-v6/linux/$arch/libonnxruntime.so.1" "$library"
}
library="$work/libonnxruntime.so.1"
fetch_checked "$library_sha256" "$library" "libonnxruntime.so.1 of onnxruntime-node $ORT_NODE_VERSION" fetch_library

# The library's minor version is its newest C API; the headers must not ask for more.
header_api=$(sed -n 's/^#define ORT_API_VERSION \([0-9]*\).*/\1/p' "$header_dir/onnxruntime_c_api.h")
library_api=$(echo "$ORT_NODE_VERSION" | cut -d. -f2)
if [[ -z $header_api || $header_api -gt $library_api ]]; then
  echo "setup: ONNX Runtime headers (API $header_api) are newer than the library (API $library_api)" >&2
  exit 1
fi

staging="$work/out"
mkdir -p "$staging/include" "$staging/lib"
cp -r "$header_dir"/. "$staging/include/"
cp "$library" "$staging/lib/libonnxruntime.so.1"
chmod 0755 "$staging/lib/libonnxruntime.so.1"
ln -s libonnxruntime.so.1 "$staging/lib/libonnxruntime.so"
echo "$want" >"$staging/.installed"

put_in_place "$staging" "$dest"
echo "setup: ONNX Runtime headers API $header_api, library $ORT_NODE_VERSION in $dest" >&2
