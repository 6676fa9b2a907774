#!/usr/bin/env python3
"""How many confidences bn3 and birdnet 1.3.1 print differently at 4 decimals.

  .venv/test/bin/python bench/count_parity_digits.py [--build build/release] [--work DIR]
      [--windows 20] [--keep]

Needs bn3 and acoustic_tool from a release build (cmake --build --preset
release --target bn3 acoustic_tool). Generates, with bench/make_large_model.py,
the model of the published size (11,560 classes; kept in --work between runs)
and one recording of --windows 3-s windows of white noise at 32 kHz. Then:

- bn3 analyses it through a warm optimised copy (made by a first run), with
  -b 1 -t 1 --min_conf 0, so its result file holds every class of every
  window at the 4 decimals it prints;
- acoustic_tool runs the same setting (1 worker, batch 1) on the model loaded
  as it is and prints the confidences in full; they must print as bn3's do,
  and give the raw differences;
- birdnet 1.3.1 (backend onnx) predicts the same recording on the same model
  file with 1 worker and batch 1.

Prints how many of the windows x classes confidences differ between bn3's
result file and birdnet's values printed to 4 decimals (both correctly
rounded), and the largest absolute difference of the raw values.
"""

from __future__ import annotations

import argparse
import csv
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import soundfile as sf

ROOT = pathlib.Path(__file__).resolve().parents[1]
MAKE_LARGE = ROOT / "bench" / "make_large_model.py"
PLACE = ROOT / "tests" / "model_library" / "files_place_models.py"
CACHE = pathlib.Path("korvel-cache") / "acoustic-v3.0"
RATE = 32000
WINDOW_S = 3


def write_noise(path: pathlib.Path, windows: int) -> None:
  rng = np.random.default_rng(20)
  sf.write(path, (0.1 * rng.standard_normal(RATE * WINDOW_S * windows)).astype(np.float32), RATE, subtype="FLOAT")


def bn3_values(bn3: pathlib.Path, app: pathlib.Path, recording: pathlib.Path, out: pathlib.Path) -> dict:
  """{(start, label): confidence as printed} from bn3's result file, after a
  first run has made the optimised copy; the counted run must use it."""
  env = dict(os.environ, BIRDNET_APP_DATA=str(app), TMPDIR=str(out.parent))
  command = [str(bn3), str(recording), "-b", "1", "-t", "1", "--min_conf", "0"]
  subprocess.run(command + ["-o", str(out / "first")], env=env, check=True, capture_output=True)
  if not any((app / CACHE).glob("*/weights.bin")):
    raise RuntimeError(f"bn3 made no optimised copy under {app / CACHE}")
  run = subprocess.run(command + ["-o", str(out / "warm")], env=env, check=True, capture_output=True, text=True)
  if "was not used" in run.stdout + run.stderr:
    raise RuntimeError(f"bn3 did not use its optimised copy: {run.stderr[-2000:]}")
  (result,) = (out / "warm").rglob("*.csv")
  values = {}
  with open(result, newline="", encoding="utf-8") as f:
    for row in csv.DictReader(f):
      label = row["Scientific name"] + "_" + row["Common name"]
      values[(float(row["Start (s)"]), label)] = row["Confidence"]
  return values


def tool_values(tool: pathlib.Path, model: pathlib.Path, labels: pathlib.Path, recording: pathlib.Path) -> dict:
  """{(start, label): confidence} in full, the model loaded as it is."""
  command = [str(tool), "--model", str(model), "--labels", str(labels), "--workers", "1", "--batch", "1"]
  out = subprocess.run(command + ["--threshold", "0", str(recording)], check=True, capture_output=True, text=True)
  values = {}
  for line in out.stdout.splitlines():
    message = json.loads(line)
    if "file" in message:
      for _, start, _, label, confidence in message["file"]["rows"]:
        values[(round(start, 1), label)] = confidence
  return values


def birdnet_values(app: pathlib.Path, model: pathlib.Path, labels: pathlib.Path, recording: pathlib.Path) -> dict:
  """{(start, label): confidence as float32} from birdnet's completion callback."""
  os.environ["BIRDNET_APP_DATA"] = str(app)
  import birdnet

  values = {}

  def on_file(result) -> None:
    for r in result.to_dataframe().itertuples(index=False):
      values[(round(float(r.start_time), 1), str(r.species_name))] = float(r.confidence)

  m = birdnet.load_custom("acoustic", "3.0", "onnx", str(model), str(labels))
  m.predict(
    [str(recording)], top_k=None, n_workers=1, batch_size=1, default_confidence_threshold=0.0, on_file_complete=on_file
  )
  return values


def main() -> int:
  parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
  parser.add_argument("--build", type=pathlib.Path, default=ROOT / "build" / "release")
  parser.add_argument("--work", type=pathlib.Path, help="keep generated files here (with --keep)")
  parser.add_argument("--windows", type=int, default=20)
  parser.add_argument("--keep", action="store_true", help="keep the generated files in --work")
  args = parser.parse_args()
  bn3 = args.build / "korvel_core" / "bn3" / "bn3"
  tool = args.build / "tests" / "model_library" / "acoustic_tool"
  for program in (bn3, tool):
    if not program.exists():
      print(f"{program} is missing: build the release preset's bn3 and acoustic_tool first", file=sys.stderr)
      return 1

  work = args.work or pathlib.Path(tempfile.mkdtemp(prefix="korvel-parity-digits-"))
  try:
    work.mkdir(parents=True, exist_ok=True)
    if not (work / "model" / "model.onnx").exists():
      subprocess.run([sys.executable, str(MAKE_LARGE), str(work / "model")], check=True)
    app = work / "app_parity"
    shutil.rmtree(app, ignore_errors=True)
    subprocess.run(
      [sys.executable, str(PLACE), str(app), "--acoustic", str(work / "model")], check=True, stdout=subprocess.DEVNULL
    )
    folder = app / "acoustic-models" / "v3.0" / "onnx"
    model, labels = next(folder.glob("model-fp32-*.onnx")), folder / "labels" / "en_us.txt"
    recording = work / f"noise_{args.windows}_windows.wav"
    write_noise(recording, args.windows)
    out = work / "parity_out"
    shutil.rmtree(out, ignore_errors=True)

    printed = bn3_values(bn3, app, recording, out)
    full = tool_values(tool, model, labels, recording)
    theirs = birdnet_values(work / "birdnet_app_data", model, labels, recording)
    n_labels = len(labels.read_text(encoding="utf-8").splitlines())
    expected = args.windows * n_labels
    for name, values in (("bn3", printed), ("acoustic_tool", full), ("birdnet", theirs)):
      if len(values) != expected:
        raise RuntimeError(f"{name} gave {len(values)} confidences, not {args.windows} x {n_labels}")
    if printed.keys() != theirs.keys() or full.keys() != theirs.keys():
      raise RuntimeError("bn3, acoustic_tool and birdnet scored different windows or classes")

    unlike_tool = sum(printed[k] != f"{full[k]:.4f}" for k in printed)
    differ = [k for k in printed if printed[k] != f"{theirs[k]:.4f}"]
    raw = np.array([abs(full[k] - theirs[k]) for k in printed])
    print(f"Model: {model.stat().st_size:,} bytes, {n_labels:,} classes; {args.windows} windows of white noise")
    print(f"bn3 (warm copy, -b 1, -t 1) against birdnet 1.3.1 (1 worker, batch 1), {expected:,} confidences:")
    print(f"  differ at 4 decimals: {len(differ)} of {expected:,}")
    print(f"  largest absolute difference of the raw values: {raw.max():.3g} (mean {raw.mean():.3g})")
    print(f"  raw values that differ at all: {int((raw > 0).sum()):,} of {expected:,}")
    print(f"  bn3's printed values unlike acoustic_tool's (plain load) at 4 decimals: {unlike_tool}")
  finally:
    if not args.keep:
      shutil.rmtree(work, ignore_errors=True)
  return 0


if __name__ == "__main__":
  sys.exit(main())
