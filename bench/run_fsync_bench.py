#!/usr/bin/env python3
"""What syncing result files costs a bn3 job: prints figures, asserts nothing.

  run_fsync_bench.py --folder DIR [--build build/release] [--files 2000] [--seconds 3] [--repeats 3]

A job of many short recordings (white noise, 48 kHz, 16-bit WAV) on the small
generated models, run in DIR, so that the result files land on DIR's file
system: run it once on a disk and once on a tmpfs. Two cases alternate in
every round, after an uncounted warm-up round:
  synced   bn3 as it is: every result file fsynced before its rename, the
           output folder fsynced once at the end;
  unsynced the same bn3 with fsync and fdatasync turned into no-ops by the
           preloaded probe of tests/support/sync_probe.c (KORVEL_SYNC_SKIP=1).
Figures: the job's wall time in seconds, median [min - max] over the counted
rounds. "synced / unsynced" divides the median synced time by the median
unsynced one; "cost per file" is their difference over the number of files.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import time

import numpy as np
import soundfile as sf
from figures import median_ratio, spread

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
from support import app_data as app  # noqa: E402


def prepare(work: pathlib.Path, files: int, seconds: float) -> None:
  if not (work / "app_data").exists():
    app.make_models(work / "app_data")
  recordings = work / "recordings"
  if recordings.exists() and len(list(recordings.iterdir())) == files:
    return
  shutil.rmtree(recordings, ignore_errors=True)
  recordings.mkdir(parents=True)
  rng = np.random.default_rng(1)
  for i in range(files):
    samples = (0.1 * rng.standard_normal(int(48000 * seconds))).astype(np.float32)
    sf.write(recordings / f"r{i:05d}.wav", samples, 48000, subtype="PCM_16")


def run_job(bn3: pathlib.Path, work: pathlib.Path, env: dict) -> float:
  out = work / "out"
  shutil.rmtree(out, ignore_errors=True)
  start = time.perf_counter()
  subprocess.run(
    [str(bn3), "recordings", "-o", "out", "-t", "2"], cwd=work, env=env, check=True, stdout=subprocess.DEVNULL
  )
  return time.perf_counter() - start


def main() -> int:
  parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
  parser.add_argument("--folder", type=pathlib.Path, required=True, help="where the job runs (a disk, a tmpfs)")
  parser.add_argument("--build", type=pathlib.Path, default=ROOT / "build" / "release")
  parser.add_argument("--files", type=int, default=2000)
  parser.add_argument("--seconds", type=float, default=3.0)
  parser.add_argument("--repeats", type=int, default=3)
  args = parser.parse_args()
  build = args.build.resolve()
  bn3 = build / "korvel_core" / "bn3" / "bn3"
  probe = build / "tests" / "libkorvel_sync_probe.so"
  for needed in (bn3, probe):
    if not needed.exists():
      print(f"{needed} is missing: build bn3 and korvel_sync_probe in {build} first", file=sys.stderr)
      return 1
  work = args.folder.resolve() / "korvel-fsync-bench"
  work.mkdir(parents=True, exist_ok=True)
  try:
    prepare(work, args.files, args.seconds)
    base = dict(os.environ, BIRDNET_APP_DATA=str(work / "app_data"))
    cases = {
      "synced": base,
      "unsynced": dict(base, LD_PRELOAD=str(probe), KORVEL_SYNC_SKIP="1"),
    }
    times: dict[str, list[float]] = {name: [] for name in cases}
    for round_no in range(args.repeats + 1):
      print("  warm-up ..." if round_no == 0 else f"  round {round_no}/{args.repeats} ...", file=sys.stderr, flush=True)
      for name, env in cases.items():
        seconds = run_job(bn3, work, env)
        if round_no:
          times[name].append(seconds)
    fs_type = subprocess.run(
      ["stat", "-f", "-c", "%T", str(work)], capture_output=True, text=True, check=False
    ).stdout.strip()
    print(f"bn3 over {args.files} recordings of {args.seconds:g} s, 2 threads, in {work} ({fs_type})")
    print(f"job wall time, s: median [min - max] of {args.repeats} interleaved rounds after a warm-up")
    for name, values in times.items():
      print(f"  {name:<9} {spread(values, 2)}")
    ratio = median_ratio(times["synced"], times["unsynced"])
    per_file_ms = (statistics.median(times["synced"]) - statistics.median(times["unsynced"])) * 1000 / args.files
    print(f"  synced / unsynced = {ratio:.2f}; cost per file = {per_file_ms:.2f} ms")
  finally:
    shutil.rmtree(work, ignore_errors=True)
  return 0


if __name__ == "__main__":
  sys.exit(main())
