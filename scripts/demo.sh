#!/usr/bin/env bash
# The main job: a real bn3 analysis of a few generated recordings, then the
# result CSV of each. Needs no model download: small generated models stand in
# for the real ones, placed where the model library looks for them.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
bn3=$source_dir/build/default/korvel_core/bn3/bn3
python=$source_dir/.venv/test/bin/python
if [[ ! -x $bn3 || ! -x $python ]]; then
  echo "demo: bn3 or the test Python environment is missing; run scripts/setup.sh first" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/korvel-demo.XXXXXX")
# Set KORVEL_DEMO_KEEP=1 to keep the working folder for a look afterwards.
if [[ ${KORVEL_DEMO_KEEP:-} == 1 ]]; then
  trap 'echo "The working folder is kept: $work"' EXIT
else
  trap 'rm -rf "$work"; echo "Removed the working folder $work (KORVEL_DEMO_KEEP=1 keeps it)"' EXIT
fi
cat <<EOF
NOTE: this demo uses SMALL GENERATED MODELS with random weights in place of
the real BirdNET V3.0 models, so its species and confidences mean nothing.
It shows the whole analysis working: gathering, decoding several audio
formats, inference, one result CSV per recording, and the console lines.
Among the recordings, a/dawn.wav and b/dawn.flac share one result file (results
are named by stem), d/silent.wav is digital silence and d/corrupt.wav can't be
read.
Working folder: $work
EOF

"$python" tests/support/app_data.py models "$work/app_data"
"$python" tests/support/app_data.py recordings "$work/recordings"

echo
echo "\$ bn3 recordings -o results -t 2 --min_conf 0.5"
cd "$work"
status=0
BIRDNET_APP_DATA="$work/app_data" "$bn3" recordings -o results -t 2 --min_conf 0.5 || status=$?

for csv in results/*.csv; do
  echo
  echo "== $csv"
  cat "$csv"
done
echo
echo "bn3 exited with status $status"
exit "$status"
