#!/usr/bin/env python3
"""Benchmark of bn3-embed against birdnet 1.3's encode: prints figures,
asserts nothing.

  .venv/test/bin/python bench/run_embed_bench.py [--build build/release] [--work DIR]
      [--files 200] [--seconds 30] [--repeats 3] [--threads 1,2,4,15] [--models realistic,large]
      [--skip-birdnet] [--skip-long] [--first-core N]

Models: "realistic" (make_models.py --cost realistic with a 1280-wide
embeddings output, so inference weighs most) and "large" (make_large_model.py,
the published model's size and interface). For each model and thread count T,
each counted round runs, in turn and each as a process of its own, both
pinned to the same T cores (taskset, cores N to N+T-1 with --first-core N, so
that runs at small T can share the machine; the library scores on every core
it may use):
- embed: bn3-embed -b 16 -t T over the archive (npz files);
- embed+det: the same with --detections (only at the largest T);
- birdnet: a Python process that loads the same model with birdnet.load_custom
  and runs encode over the archive with n_workers=T and the batch size and
  producers found best (a first pass over batch sizes 1, 16 and 32 and 1 or 2
  producers at the largest T picks them; it prints each).
One warm-up round runs every case once uncounted. Figures are medians
[min - max] over the rounds; each ratio divides birdnet's time by bn3-embed's
within a round (above 1: bn3-embed is faster), and --detections' overhead
divides embed+det by embed, in wall time and in CPU time (the steadier of the
two on a shared machine).

Unless --skip-long: peak RSS of bn3-embed -b 16 on one 10-minute and one
2-hour recording (44.1 kHz mono) with the realistic model, on 4 cores and on
the largest T; the ratio divides the 2-hour peak by the 10-minute one.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np
import soundfile as sf
from figures import spread

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
from support import app_data as app  # noqa: E402

BIRDNET_SCRIPT = r"""
import json, os, sys, time
import birdnet
if __name__ == "__main__":
  model_path, labels, listing, batch, workers, producers = sys.argv[1:7]
  files = open(listing).read().split("\n")
  m = birdnet.load_custom("acoustic", "3.0", "onnx", model_path, labels)
  start = time.perf_counter()
  r = m.encode(files, batch_size=int(batch), n_workers=int(workers), n_producers=int(producers))
  print(json.dumps({"seconds": time.perf_counter() - start, "windows": int((~r.embeddings_masked.all(axis=2)).sum())}))
"""


def write_recording(path: pathlib.Path, rate: int, seconds: float, seed: int) -> None:
  rng = np.random.default_rng(seed)
  block = rate * 10
  total = int(rate * seconds)
  with sf.SoundFile(path, "w", samplerate=rate, channels=1, subtype="PCM_16") as f:
    for begin in range(0, total, block):
      t = np.arange(begin, min(total, begin + block)) / rate
      x = 0.25 * np.sin(2 * np.pi * (700 + 2500 * np.abs(np.sin(0.05 * t + seed))) * t)
      f.write((x + 0.03 * rng.standard_normal(len(t))).astype(np.float32))


def timed(command: list[str], env: dict) -> tuple[float, float, str]:
  """Wall seconds, CPU seconds (user + system of the process and its
  children) and standard output of one run."""
  before = resource.getrusage(resource.RUSAGE_CHILDREN)
  start = time.perf_counter()
  proc = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
  out, err = proc.communicate()
  seconds = time.perf_counter() - start
  after = resource.getrusage(resource.RUSAGE_CHILDREN)
  if proc.returncode != 0:
    raise SystemExit(f"{command[0]} failed: {err[-2000:]}")
  cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
  return seconds, cpu, out


def peak_rss_mb(command: list[str], env: dict) -> float:
  proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
  _, status, usage = os.wait4(proc.pid, 0)
  if status != 0:
    raise SystemExit(f"{command[0]} failed")
  return usage.ru_maxrss / 1024


def main() -> int:
  parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
  parser.add_argument("--build", type=pathlib.Path, default=ROOT / "build" / "release")
  parser.add_argument("--work", type=pathlib.Path)
  parser.add_argument("--files", type=int, default=200)
  parser.add_argument("--seconds", type=float, default=30)
  parser.add_argument("--repeats", type=int, default=3)
  parser.add_argument("--threads", default=f"1,2,4,{os.cpu_count()}")
  parser.add_argument("--models", default="realistic,large")
  parser.add_argument("--skip-birdnet", action="store_true")
  parser.add_argument("--skip-long", action="store_true")
  parser.add_argument("--first-core", type=int, default=0)
  parser.add_argument("--birdnet-settings", help="BATCH,PRODUCERS: skip the search for birdnet's best")
  args = parser.parse_args()
  work = args.work or pathlib.Path(tempfile.mkdtemp(prefix="embed-bench-"))
  threads = [int(t) for t in args.threads.split(",")]
  embed_program = str(args.build / "korvel_core/bn3_embed/bn3-embed")

  audio = work / "audio"
  audio.mkdir(parents=True, exist_ok=True)
  for i in range(args.files):
    path = audio / f"rec{i:03d}.wav"
    if not path.exists():
      write_recording(path, 44100, args.seconds, i)
  listing = work / "files.txt"
  listing.write_text("\n".join(str(audio / f"rec{i:03d}.wav") for i in range(args.files)))
  script = work / "birdnet_encode.py"
  script.write_text(BIRDNET_SCRIPT)

  for model in args.models.split(","):
    app_data = work / f"app_{model}"
    onnx = app_data / "acoustic-models/v3.0/onnx/model-fp32-999bb627e895.onnx"
    if not onnx.exists():
      if model == "realistic":
        app.make_models(app_data, cost="realistic", acoustic_args=["--embedding-width", "1280"])
      else:
        app.make_models(app_data)
        big = work / "large_model"
        if not (big / "model.onnx").exists():
          subprocess.run([sys.executable, str(ROOT / "bench/make_large_model.py"), str(big)], check=True)
        subprocess.run(
          [
            sys.executable,
            str(ROOT / "tests/model_library/files_place_models.py"),
            str(app_data),
            "--acoustic",
            str(big),
          ],
          check=True,
          stdout=subprocess.DEVNULL,
        )
    labels = onnx.parent / "labels" / "en_us.txt"
    env = dict(os.environ, BIRDNET_APP_DATA=str(app_data), ORT_DISABLE_TELEMETRY="1")
    py_env = dict(env, BIRDNET_APP_DATA=str(work / f"birdnet_app_{model}"))

    def pinned(t: int) -> list[str]:
      # The library scores on every core it may use, whatever -t says: both
      # rivals get the same t cores.
      first = args.first_core
      return [] if t >= os.cpu_count() else ["taskset", "-c", f"{first}-{first + t - 1}"]

    def embed(t: int, detections: bool = False) -> tuple[float, float]:
      out = work / f"out_{model}_{t}_{int(detections)}"
      command = pinned(t) + [embed_program, "--file_list", str(listing), "-o", str(out), "-b", "16", "-t", str(t)]
      seconds, cpu, _ = timed(command + (["--detections"] if detections else []), env)
      return seconds, cpu

    def birdnet(t: int, batch: int, producers: int) -> float:
      command = [sys.executable, str(script), str(onnx), str(labels), str(listing), str(batch), str(t), str(producers)]
      _, _, out = timed(pinned(t) + command, py_env)
      return json.loads(out.strip().splitlines()[-1])["seconds"]

    best = tuple(int(v) for v in args.birdnet_settings.split(",")) if args.birdnet_settings else (16, 1)
    if not args.skip_birdnet and not args.birdnet_settings:
      trials = {}
      for batch in (1, 16, 32):
        for producers in (1, 2):
          trials[(batch, producers)] = birdnet(max(threads), batch, producers)
          print(
            f"[{model}] birdnet encode at {max(threads)} workers, batch {batch}, producers {producers}: "
            f"{trials[(batch, producers)]:.2f} s (inner)"
          )
      best = min(trials, key=trials.get)
      print(f"[{model}] birdnet's best: batch {best[0]}, producers {best[1]}")

    for t in threads:
      rounds = {"embed": [], "det": [], "birdnet": [], "embed_cpu": [], "det_cpu": []}
      embed(t)  # warm-up
      for _ in range(args.repeats):
        seconds, cpu = embed(t)
        rounds["embed"].append(seconds)
        rounds["embed_cpu"].append(cpu)
        if t == max(threads):
          seconds, cpu = embed(t, True)
          rounds["det"].append(seconds)
          rounds["det_cpu"].append(cpu)
        if not args.skip_birdnet:
          rounds["birdnet"].append(birdnet(t, *best))
      line = f"[{model}] -t {t}: bn3-embed -b 16 {spread(rounds['embed'], 2)} s (process)"
      if rounds["birdnet"]:
        ratios = [b / e for b, e in zip(rounds["birdnet"], rounds["embed"])]
        line += f"; birdnet encode {spread(rounds['birdnet'], 2)} s (inner); birdnet / bn3-embed {spread(ratios, 2)}"
      print(line)
      if rounds["det"]:
        overhead = [d / e for d, e in zip(rounds["det"], rounds["embed"])]
        cpu_overhead = [d / e for d, e in zip(rounds["det_cpu"], rounds["embed_cpu"])]
        print(
          f"[{model}] -t {t}: with --detections {spread(rounds['det'], 2)} s; embed+det / embed {spread(overhead, 3)} "
          f"(wall), {spread(cpu_overhead, 3)} (CPU time)"
        )

  if not args.skip_long:
    # A recording's windows are scored on as many cores as it has batches
    # for: 10 minutes make 13 batches of 16, so on more cores than that the
    # shorter recording also runs fewer streams at once. Each core count is
    # measured with both recordings, interleaved.
    app_data = work / "app_realistic"
    env = dict(os.environ, BIRDNET_APP_DATA=str(app_data))
    lengths = (("10 min", 600), ("2 hours", 7200))
    for _, seconds in lengths:
      path = work / f"long_{seconds}.wav"
      if not path.exists():
        write_recording(path, 44100, seconds, 3)
    for t in sorted({min(4, max(threads)), max(threads)}):
      peaks = {name: [] for name, _ in lengths}
      for _ in range(args.repeats):
        for name, seconds in lengths:
          command = [embed_program, str(work / f"long_{seconds}.wav"), "-o", str(work / "long_out"), "-b", "16"]
          peaks[name].append(peak_rss_mb(pinned(t) + command, env))
      ratios = [b / a for a, b in zip(*peaks.values())]
      print(
        f"peak RSS of bn3-embed -b 16 on {t} cores: 10 min {spread(peaks['10 min'], 0)} MB, "
        f"2 hours {spread(peaks['2 hours'], 0)} MB; 2 hours / 10 min {spread(ratios, 3)}"
      )
  return 0


if __name__ == "__main__":
  sys.exit(main())
