#!/usr/bin/env python3
"""Benchmark of reading MP3s: what learning their exact length costs. Prints
figures, asserts nothing.

  .venv/test/bin/python bench/run_mp3_bench.py [--build build/release] [--work DIR] [--repeats N]

Needs bench_acoustic and bench_length_pass from a release build (cmake --preset
release && cmake --build --preset release --target bench_acoustic
bench_length_pass) and the lame program. Recordings are made with lame from
generated 44.1 kHz stereo audio:

- "VBR, no Info frame": 10 minutes, lame -t -V 2. The file doesn't state its
  length; opening it scans the frame headers (no decoding).
- "CBR, Info frame, cut short": 10 minutes, lame -b 128, the last tenth of
  the file cut off. Its Info frame contradicts the file, so opening it decodes
  the whole file once to count (the dearest case).

For each, the length pass (opening the file: bench_length_pass) is timed
against the whole analysis of the same file with the realistic benchmark model
and one worker (bench_acoustic e2e), runs interleaved after a warm-up; medians
and ranges. "Length pass / analysis" divides the median length pass by the
median analysis, which already includes it.

Memory: peak resident memory of the audio layer alone (bench_acoustic decode:
open, then read every window) on 1-minute and 20-minute MP3s of both kinds.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np
import soundfile as sf
from figures import median_ratio, spread

ROOT = pathlib.Path(__file__).resolve().parents[1]
MAKE_MODELS = ROOT / "tests" / "model_library" / "make_models.py"
RATE = 44100


def write_wav(path: pathlib.Path, seconds: float, seed: int) -> None:
  """Wandering tones and noise, in blocks so long recordings stay small in memory."""
  rng = np.random.default_rng(seed)
  block = RATE * 10
  total = int(RATE * seconds)
  with sf.SoundFile(path, "w", samplerate=RATE, channels=2, subtype="PCM_16") as f:
    for begin in range(0, total, block):
      t = np.arange(begin, min(total, begin + block)) / RATE
      base = 0.25 * np.sin(2 * np.pi * (700 + 2500 * np.abs(np.sin(0.05 * t + seed))) * t)
      f.write(
        np.stack(
          [base + 0.03 * rng.standard_normal(len(t)), 0.7 * base + 0.03 * rng.standard_normal(len(t))], axis=1
        ).astype(np.float32)
      )


KINDS = {"VBR, no Info frame": (["-t", "-V", "2"], 1.0), "CBR, Info frame, cut short": (["-b", "128"], 0.9)}


def make_mp3(work: pathlib.Path, kind: str, seconds: int) -> str:
  options, keep = KINDS[kind]
  mp3 = work / f"{'vbr' if '-t' in options else 'cbr_cut'}_{seconds}s.mp3"
  if not mp3.exists():
    wav = work / f"source_{seconds}s.wav"
    if not wav.exists():
      write_wav(wav, seconds, 3)
    subprocess.run(["lame", "--quiet", *options, str(wav), str(mp3)], check=True)
    os.truncate(mp3, int(mp3.stat().st_size * keep))
  return str(mp3)


def run(command: list[str]) -> tuple[dict, float]:
  """Runs a command; returns its JSON line and its peak resident memory in MB."""
  proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
  out, err = proc.stdout.read(), proc.stderr.read()
  _, status, usage = os.wait4(proc.pid, 0)
  if status != 0:
    raise RuntimeError(f"{command[0]} failed ({status}): {err[-2000:]}")
  return json.loads(out.strip().splitlines()[-1]), usage.ru_maxrss / 1024


def main() -> int:
  parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
  parser.add_argument("--build", type=pathlib.Path, default=ROOT / "build" / "release")
  parser.add_argument("--work", type=pathlib.Path, help="keep generated files here between runs")
  parser.add_argument("--repeats", type=int, default=3)
  args = parser.parse_args()
  analyse, length_pass = args.build / "bench" / "bench_acoustic", args.build / "bench" / "bench_length_pass"
  for tool in (analyse, length_pass):
    if not tool.exists():
      print(f"{tool} is missing: build the release preset's bench targets first", file=sys.stderr)
      return 1
  with tempfile.TemporaryDirectory() as scratch:
    work = args.work or pathlib.Path(scratch)
    work.mkdir(parents=True, exist_ok=True)
    model = work / "model"
    if not (model / "model.onnx").exists():
      subprocess.run(
        [sys.executable, str(MAKE_MODELS), "acoustic", str(model), "--labels", "100", "--cost", "realistic"], check=True
      )
    e2e = [
      str(analyse),
      "e2e",
      "--model",
      str(model / "model.onnx"),
      "--labels",
      str(model / "labels.txt"),
      "--workers",
      "1",
      "--batch",
      "1",
    ]

    print(
      f"Length pass against the whole analysis, 10-minute 44.1 kHz stereo MP3, realistic model, 1 worker, "
      f"{args.repeats} interleaved runs after a warm-up:"
    )
    for kind in KINDS:
      mp3 = make_mp3(work, kind, 600)
      passes, analyses = [], []
      for attempt in range(args.repeats + 1):
        opened, _ = run([str(length_pass), mp3])
        analysed, _ = run(e2e + [mp3])
        if attempt > 0:  # the first round warms caches
          passes.append(opened["wall_s"])
          analyses.append(analysed["wall_s"])
      ratio = median_ratio(passes, analyses)
      print(
        f"  {kind} ({opened['audio_s']:.1f} s of audio): length pass {spread(passes)} s; analysis "
        f"{spread(analyses)} s; length pass / analysis = {100 * ratio:.2f} %"
      )

    print("\nPeak resident memory of the audio layer reading a whole MP3 (open and every window):")
    for kind in KINDS:
      peaks = {}
      for seconds in (60, 1200):
        _, peaks[seconds] = run([str(analyse), "decode", make_mp3(work, kind, seconds)])
      print(
        f"  {kind}: 1 minute {peaks[60]:.1f} MB, 20 minutes {peaks[1200]:.1f} MB "
        f"(20 min / 1 min = {peaks[1200] / peaks[60]:.3f})"
      )
  return 0


if __name__ == "__main__":
  sys.exit(main())
