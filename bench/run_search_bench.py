#!/usr/bin/env python3
"""Benchmark of bn3-search over a large embeddings folder: prints figures,
asserts nothing.

  .venv/test/bin/python bench/run_search_bench.py [--build build/default] [--work DIR]
      [--windows 1000000] [--files 500] [--repeats 3]

Writes --files embeddings files of bn3-embed's format holding --windows
windows in all (random 1280-wide embeddings, as a folder of that many windows
weighs), and a query recording whose settings match. Each round, after one
warm-up round that is not counted, runs in turn:
- read: one sequential read of every file of the folder, in name order, in
  blocks of 1 MiB (from the page cache, as the warm-up leaves them);
- search: bn3-search over the folder (the query's embedding included), top 10,
  at its default -t 4.
Figures are medians [min - max] over the counted rounds; the ratio divides
search's time by read's, within each round. Memory is bn3-search's peak RSS,
beside the size of the largest file and of the whole folder.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

import numpy as np
import soundfile as sf
from figures import spread

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
from support import app_data as app  # noqa: E402

WIDTH = 1280


def npy(array: np.ndarray) -> bytes:
  import io

  out = io.BytesIO()
  np.lib.format.write_array(out, array, version=(1, 0), allow_pickle=False)
  return out.getvalue()


def write_file(path: pathlib.Path, model_path: str, windows: int, rng: np.random.Generator) -> None:
  """The arrays bn3-embed writes, stored (not compressed), with random embeddings."""
  starts = np.arange(windows, dtype=np.float64) * 3.0
  arrays = {
    "model_path": np.array([model_path]),
    "model_version": np.array(["3.0"]),
    "model_precision": np.array(["fp32"]),
    "inputs": np.array([str(path.with_suffix(".wav"))]),
    "input_durations": np.array([windows * 3.0], np.float32),
    "segment_duration_s": np.array([3.0], np.float16),
    "overlap_duration_s": np.array([0.0], np.float16),
    "speed": np.array([1.0], np.float16),
    "model_fmin": np.array([0], np.uint8),
    "model_fmax": np.array([15000], np.uint16),
    "model_sr": np.array([32000], np.uint16),
    "embeddings": rng.standard_normal((1, windows, WIDTH), dtype=np.float32),
    "embeddings_masked": np.zeros((1, windows, WIDTH), bool),
    "unprocessable_inputs": np.zeros(0, np.uint8),
    "window_times": np.stack([starts, starts + 3.0], axis=1)[None],
    "bandpass_fmin": np.array([0], np.uint8),
    "bandpass_fmax": np.array([15000], np.uint16),
  }
  with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
    for key, value in arrays.items():
      info = zipfile.ZipInfo(f"{key}.npy", (1980, 1, 1, 0, 0, 0))
      # Each array's data at a multiple of 64 bytes, as bn3-embed pads it.
      pad = (64 - (z.fp.tell() + 30 + len(info.filename) + 4) % 64) % 64 + 4
      info.extra = struct.pack("<HH", 0xD935, pad - 4) + bytes(pad - 4)
      z.writestr(info, npy(value))


def sequential_read(files: list[pathlib.Path]) -> float:
  start = time.perf_counter()
  for path in files:
    with open(path, "rb", buffering=0) as f:
      while f.read(1 << 20):
        pass
  return time.perf_counter() - start


def main() -> int:
  parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
  parser.add_argument("--build", type=pathlib.Path, default=ROOT / "build" / "default")
  parser.add_argument("--work", type=pathlib.Path)
  parser.add_argument("--windows", type=int, default=1_000_000)
  parser.add_argument("--files", type=int, default=500)
  parser.add_argument("--repeats", type=int, default=3)
  args = parser.parse_args()
  work = args.work or pathlib.Path(tempfile.mkdtemp(prefix="search-bench-"))
  app_data = work / "app_data"
  if not app_data.exists():
    app.make_models(app_data, acoustic_args=["--embedding-width", str(WIDTH)])
  model_path = str(app_data / "acoustic-models/v3.0/onnx/model-fp32-999bb627e895.onnx")
  folder = work / "archive"
  folder.mkdir(exist_ok=True)
  rng = np.random.default_rng(1)
  per_file = args.windows // args.files
  files = [folder / f"rec{i:05d}.BirdNET.embeddings.npz" for i in range(args.files)]
  for path in files:
    if not path.exists():
      write_file(path, model_path, per_file, rng)
  query = work / "query.wav"
  sf.write(query, (0.3 * rng.standard_normal(32000 * 6)).astype(np.float32), 32000)
  total = sum(p.stat().st_size for p in files)
  print(
    f"{len(files)} files, {per_file * len(files)} windows, {total / 1e9:.2f} GB; largest {files[0].stat().st_size / 1e6:.1f} MB"
  )

  search = [
    str(args.build / "korvel_core/bn3_embed/bn3-search"),
    str(query),
    "--embeddings",
    str(folder),
    "-o",
    str(work / "matches.csv"),
  ]
  env = dict(os.environ, BIRDNET_APP_DATA=str(app_data))

  def run_search() -> tuple[float, float]:
    start = time.perf_counter()
    proc = subprocess.Popen(search, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, _, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - start
    return seconds, usage.ru_maxrss / 1024

  reads, searches, ratios, peaks = [], [], [], []
  sequential_read(files)
  run_search()  # warm-up
  for _ in range(args.repeats):
    r = sequential_read(files)
    s, peak = run_search()
    reads.append(r)
    searches.append(s)
    ratios.append(s / r)
    peaks.append(peak)
  print(f"read all files once (s):   {spread(reads)}")
  print(f"bn3-search (s):            {spread(searches)}")
  print(f"search / read:             {spread(ratios, 2)}")
  print(f"bn3-search peak RSS (MB):  {spread(peaks, 0)}")
  return 0


if __name__ == "__main__":
  sys.exit(main())
