#!/usr/bin/env python3
"""What exporting a large bn3 job costs: prints figures, asserts nothing.

  run_export_bench.py [--build build/default] [--folder DIR] [--files 10000] [--repeats 3]

A job of FILES recordings (1 s of noise, 16 kHz, 16-bit WAV) with a bn3
result file each (5 detections of 40 species), written once into DIR. Two
cases alternate in every round, after an uncounted warm-up round:
  all      --format raven audacity kaleidoscope combined summary: every
           recording is opened for its rate and length, 2 files per
           recording and 5 for the job;
  audacity --format audacity: the floor, each result read and one file
           written per recording, no audio opened.
Figures: wall time in seconds and peak resident memory in MiB (the child's
ru_maxrss), median [min - max] over the counted rounds. "all / audacity"
divides the median wall time of `all` by that of `audacity`. The memory of
`all` on a job a tenth the size is printed beside it: what grows with the job
is only the list of recordings, not the detections.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
import soundfile as sf
from figures import median_ratio, spread

ROOT = pathlib.Path(__file__).resolve().parents[1]
HEADER = "Start (s),End (s),Scientific name,Common name,Confidence,File,model\r\n"


def prepare(work: pathlib.Path, files: int) -> None:
  if (work / "done").exists() and int((work / "done").read_text()) == files:
    return
  shutil.rmtree(work, ignore_errors=True)
  (work / "rec").mkdir(parents=True)
  (work / "results").mkdir()
  rng = np.random.default_rng(1)
  noise = rng.uniform(-0.5, 0.5, 16000)
  for i in range(files):
    name = f"site{i % 50:02d}_{i:06d}"
    folder = work / "rec" / f"site{i % 50:02d}"
    folder.mkdir(exist_ok=True)
    sf.write(folder / f"{name}.wav", noise, 16000, subtype="PCM_16")
    rows = "".join(
      f"{3 * k}.0,{3 * k + 3}.0,Genus{(i + k) % 40},Species {(i + k) % 40},0.{(i * 7 + k) % 9000 + 1000},{name}.wav,birdnet_v3.0\r\n"
      for k in range(5)
    )
    (work / "results" / f"{name}.BirdNET.results.csv").write_text(HEADER + rows, encoding="utf-8")
  (work / "done").write_text(str(files))


def run_once(program: pathlib.Path, work: pathlib.Path, formats: list[str], to: pathlib.Path) -> tuple[float, float]:
  shutil.rmtree(to, ignore_errors=True)
  env = {**os.environ, "BIRDNET_APP_DATA": str(work / "no-app")}
  start = time.perf_counter()
  child = subprocess.Popen(
    [str(program), str(work / "rec"), "-o", str(work / "results"), "--to", str(to), "--format", *formats],
    stdout=subprocess.DEVNULL,
    stderr=subprocess.DEVNULL,
    env=env,
  )
  _, status, usage = os.wait4(child.pid, 0)
  wall = time.perf_counter() - start
  if os.waitstatus_to_exitcode(status) != 0:
    sys.exit(f"bn3-export failed with status {os.waitstatus_to_exitcode(status)}")
  return wall, usage.ru_maxrss / 1024


def main() -> int:
  parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
  parser.add_argument("--build", type=pathlib.Path, default=ROOT / "build" / "default")
  parser.add_argument("--folder", type=pathlib.Path)
  parser.add_argument("--files", type=int, default=10000)
  parser.add_argument("--repeats", type=int, default=3)
  args = parser.parse_args()
  program = args.build / "korvel_core" / "bn3_export" / "bn3-export"
  base = args.folder or pathlib.Path(tempfile.gettempdir()) / "korvel-export-bench"
  big, small = base / f"job{args.files}", base / f"job{args.files // 10}"
  prepare(big, args.files)
  prepare(small, args.files // 10)
  everything = ["raven", "audacity", "kaleidoscope", "combined", "summary"]

  figures: dict[str, list[tuple[float, float]]] = {"all": [], "audacity": [], "all, a tenth": []}
  for round_ in range(args.repeats + 1):
    measured = {
      "all": run_once(program, big, everything, base / "out"),
      "audacity": run_once(program, big, ["audacity"], base / "out"),
      "all, a tenth": run_once(program, small, everything, base / "out"),
    }
    if round_ > 0:  # the first round warms the page cache
      for name, value in measured.items():
        figures[name].append(value)
  print(f"bn3-export on {args.files} result files ({args.files * 5} detections), {args.repeats} rounds")
  for name, values in figures.items():
    files = args.files // 10 if name.endswith("tenth") else args.files
    print(
      f"  {name:<13} ({files:>5} files): wall {spread([v[0] for v in values])} s, "
      f"peak RSS {spread([v[1] for v in values], 1)} MiB"
    )
  walls = {name: [v[0] for v in values] for name, values in figures.items()}
  print(f"  all / audacity (median wall time): {median_ratio(walls['all'], walls['audacity']):.2f}")
  return 0


if __name__ == "__main__":
  sys.exit(main())
