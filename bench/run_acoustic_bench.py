#!/usr/bin/env python3
"""Benchmark of the acoustic model: prints figures, asserts nothing.

  .venv/test/bin/python bench/run_acoustic_bench.py [--build build/release] [--work DIR]

Needs bench_acoustic from a release build (cmake --preset release &&
cmake --build --preset release --target bench_acoustic). Uses generated
recordings and two generated models: one of realistic cost (an STFT and a
convolution stack, so inference dominates) and the small test model (an STFT
and one matrix product, so decoding and the pipeline around inference
dominate, which shows what the native pipeline itself gains):

- the audio layer alone: decoding, mixing and resampling, on one thread;
- throughput, per model: 10 two-minute 44.1 kHz stereo recordings, 1 and 2
  workers, end to end and as bare inference over the same pre-decoded windows;
- the Python library `birdnet` on the same job and model, side by side;
- memory: one 1-minute and one 1-hour 192 kHz recording, peak resident memory
  (realistic model).

Memory is the peak of the summed resident memory of the process and all its
descendants, sampled every 50 ms (birdnet works in several processes).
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
import threading
import time

import numpy as np
import psutil
import soundfile as sf

ROOT = pathlib.Path(__file__).resolve().parents[1]
MAKE_MODELS = ROOT / "tests" / "model_library" / "make_models.py"
N_LABELS = 100


def write_recording(path: pathlib.Path, rate: int, seconds: float, channels: int, seed: int) -> None:
  """Tones that wander and noise, written in blocks so an hour at 192 kHz fits in memory."""
  rng = np.random.default_rng(seed)
  block = rate * 10
  total = int(rate * seconds)
  with sf.SoundFile(path, "w", samplerate=rate, channels=channels, subtype="PCM_16") as f:
    for begin in range(0, total, block):
      t = np.arange(begin, min(total, begin + block)) / rate
      base = 0.25 * np.sin(2 * np.pi * (700 + 2500 * np.abs(np.sin(0.05 * t + seed))) * t)
      data = np.stack([base * (1 - 0.3 * c) + 0.03 * rng.standard_normal(len(t)) for c in range(channels)], axis=1)
      f.write(data.astype(np.float32))


MODELS = {"realistic": "realistic cost: inference dominates",
          "small": "small: decoding and the pipeline dominate"}


def prepare(work: pathlib.Path) -> dict:
  models = {}
  for cost in MODELS:
    # The realistic model keeps the folder name of earlier runs.
    folder = work / ("model" if cost == "realistic" else f"model_{cost}")
    if not (folder / "model.onnx").exists():
      subprocess.run([sys.executable, str(MAKE_MODELS), "acoustic", str(folder), "--labels", str(N_LABELS),
                      "--cost", cost], check=True)
    models[cost] = {"model": folder / "model.onnx", "labels": folder / "labels.txt"}
  job = []
  for i in range(10):
    path = work / f"job_{i}.wav"
    if not path.exists():
      write_recording(path, 44100, 120, 2, i)
    job.append(str(path))
  long = {}
  for name, seconds in (("1 min", 60), ("1 hour", 3600)):
    path = work / f"192k_{seconds}s.wav"
    if not path.exists():
      write_recording(path, 192000, seconds, 1, 7)
    long[name] = str(path)
  return {"models": models, "job": job, "long": long}


def run_measured(command: list[str], env: dict | None = None) -> tuple[str, float, float, float]:
  """Runs a command; returns its stdout, wall seconds, peak summed RSS of its
  process tree in MB and the CPU seconds of the tree (user + system)."""
  before = resource.getrusage(resource.RUSAGE_CHILDREN)
  start = time.perf_counter()
  proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
  peak = 0
  done = threading.Event()

  def sample() -> None:
    nonlocal peak
    root = psutil.Process(proc.pid)
    while not done.is_set():
      try:
        procs = [root] + root.children(recursive=True)
        peak = max(peak, sum(p.memory_info().rss for p in procs if p.is_running()))
      except psutil.Error:
        pass
      time.sleep(0.05)

  sampler = threading.Thread(target=sample)
  sampler.start()
  out, err = proc.communicate()
  done.set()
  sampler.join()
  wall = time.perf_counter() - start
  after = resource.getrusage(resource.RUSAGE_CHILDREN)
  cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
  if proc.returncode != 0:
    raise RuntimeError(f"{command[0]} failed ({proc.returncode}): {err[-2000:]}")
  return out, wall, peak / 2**20, cpu


def ours(tool: pathlib.Path, mode: str, model: dict, inputs: list[str], workers: int, batch: int = 1) -> dict:
  command = [str(tool), mode, "--model", str(model["model"]), "--labels", str(model["labels"]),
             "--workers", str(workers), "--batch", str(batch)] + inputs
  out, wall, peak, cpu = run_measured(command)
  result = json.loads(out.strip().splitlines()[-1])
  result.update(process_wall_s=wall, peak_mb=peak, cpu_s=cpu)
  return result


def birdnet(model: dict, inputs: list[str], workers: int, work: pathlib.Path) -> dict:
  env = dict(os.environ, BIRDNET_APP_DATA=str(work / "birdnet_app_data"))
  command = [sys.executable, __file__, "--birdnet-job", str(model["model"]), str(model["labels"]), str(workers)] + inputs
  out, wall, peak, cpu = run_measured(command, env)
  result = json.loads(out.strip().splitlines()[-1])
  result.update(process_wall_s=wall, peak_mb=peak, cpu_s=cpu)
  return result


def audio_layer(tool: pathlib.Path, inputs: list[str]) -> None:
  r = ours(tool, "decode", {"model": "", "labels": ""}, inputs, 1)
  print(f"\nAudio layer alone, one thread: {1000 * r['wall_s'] / r['windows']:.2f} ms wall, "
        f"{1000 * r['timed_cpu_s'] / r['windows']:.2f} ms CPU per window "
        f"({r['windows']} windows, {r['audio_s'] / r['wall_s']:.0f} audio s per wall s)")


def throughput(tool: pathlib.Path, model: dict, inputs: list[str]) -> dict:
  e2e = {}
  for workers in (1, 2):
    r = ours(tool, "e2e", model, inputs, workers)
    b = ours(tool, "bare", model, inputs, workers)
    e2e[workers] = r
    print(f"  {workers} worker(s): end to end {r['audio_s'] / r['wall_s']:7.1f} audio s per wall s "
          f"({r['wall_s']:.2f} s, peak {r['peak_mb']:.0f} MB); bare inference {b['audio_s'] / b['wall_s']:7.1f} "
          f"({b['wall_s']:.2f} s); end to end / bare = {b['wall_s'] / r['wall_s']:.3f}; "
          f"CPU s of the timed part {r['timed_cpu_s']:.1f} vs {b['timed_cpu_s']:.1f} "
          f"(ratio {b['timed_cpu_s'] / r['timed_cpu_s']:.3f})")
  return e2e


def side_by_side(model: dict, inputs: list[str], e2e: dict, work: pathlib.Path) -> None:
  print("  Python library birdnet on the same job and model (batch 1):")
  for workers in (1, 2):
    p = birdnet(model, inputs, workers, work)
    mine = e2e[workers]
    print(f"  {workers} worker(s): birdnet predict {p['wall_s']:.2f} s (process {p['process_wall_s']:.2f} s), "
          f"peak {p['peak_mb']:.0f} MB, CPU {p['cpu_s']:.1f} s | ours {mine['wall_s']:.2f} s (process "
          f"{mine['process_wall_s']:.2f} s), peak {mine['peak_mb']:.0f} MB, CPU {mine['cpu_s']:.1f} s | speed-up "
          f"{p['wall_s'] / mine['wall_s']:.2f}x (process {p['process_wall_s'] / mine['process_wall_s']:.2f}x), "
          f"memory ratio {mine['peak_mb'] / p['peak_mb']:.2f}")
    if p["rows"] != mine["rows"]:
      print(f"    note: rows differ: birdnet {p['rows']}, ours {mine['rows']}")


def birdnet_job(model: str, labels: str, workers: int, inputs: list[str]) -> None:
  import birdnet as bn

  m = bn.load_custom("acoustic", "3.0", "onnx", model, labels)
  rows = 0

  def on_file(result) -> None:
    nonlocal rows
    rows += len(result.to_dataframe())

  start = time.perf_counter()
  m.predict(inputs, top_k=None, n_workers=workers, batch_size=1, default_confidence_threshold=0.1,
            on_file_complete=on_file)
  print(json.dumps({"wall_s": time.perf_counter() - start, "rows": rows}))


def main() -> int:
  if len(sys.argv) > 1 and sys.argv[1] == "--birdnet-job":
    birdnet_job(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5:])
    return 0
  parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
  parser.add_argument("--build", type=pathlib.Path, default=ROOT / "build" / "release")
  parser.add_argument("--work", type=pathlib.Path, help="keep generated files here between runs")
  parser.add_argument("--skip-birdnet", action="store_true")
  args = parser.parse_args()
  tool = args.build / "bench" / "bench_acoustic"
  if not tool.exists():
    print(f"{tool} is missing: build the release preset's bench_acoustic first", file=sys.stderr)
    return 1

  tmp = None
  if args.work:
    work = args.work
    work.mkdir(parents=True, exist_ok=True)
  else:
    tmp = tempfile.TemporaryDirectory(prefix="korvel-bench-")
    work = pathlib.Path(tmp.name)
  files = prepare(work)
  print(f"{N_LABELS} labels; machine: {os.cpu_count()} cores; job: 10 x 2 min 44.1 kHz stereo, batch 1")
  audio_layer(tool, files["job"])

  job_audio = 0.0
  for cost, description in MODELS.items():
    model = files["models"][cost]
    print(f"\nModel {description}")
    e2e = throughput(tool, model, files["job"])
    job_audio = e2e[1]["audio_s"]
    if not args.skip_birdnet:
      side_by_side(model, files["job"], e2e, work)

  print("\nPeak memory, one 192 kHz recording, 1 worker, realistic model")
  peaks = {}
  for name, path in files["long"].items():
    r = ours(tool, "e2e", files["models"]["realistic"], [path], 1)
    peaks[name] = r["peak_mb"]
    print(f"  {name:>6}: peak {r['peak_mb']:6.1f} MB, {r['audio_s'] / r['wall_s']:.1f} audio s per wall s")
  print(f"  difference: {peaks['1 hour'] - peaks['1 min']:.1f} MB")
  print(f"\n(job: {job_audio:.0f} s of audio)")
  if tmp:
    tmp.cleanup()
  return 0


if __name__ == "__main__":
  sys.exit(main())
