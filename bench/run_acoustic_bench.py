#!/usr/bin/env python3
"""Benchmark of the acoustic model: prints figures, asserts nothing.

  .venv/test/bin/python bench/run_acoustic_bench.py [--build build/release] [--work DIR]
      [--repeats 3] [--files 10] [--seconds 120] [--batch 1] [--skip-birdnet] [--skip-long]
      [--baseline OTHER_BUILD]

Needs bench_acoustic from a release build (cmake --preset release &&
cmake --build --preset release --target bench_acoustic). Uses generated
recordings and two generated models: one of realistic cost (an STFT and a
convolution stack, so inference dominates) and the small test model (an STFT
and one matrix product, so decoding and the pipeline around inference weigh
most).

Every case runs as a process of its own. One warm-up round runs every case
once and is not counted; then each counted round runs every case once more, in
the same order, so that rivals alternate and drift of the machine's speed
touches them alike. Each figure is the median over the counted rounds with
the range [min - max] beside it. Each ratio is taken within a round and then
summarised the same way; its line says what it divides by what.

The cases, for each model and for 1 and 2 workers:
- bn3: our model library in a process that loads the model and predicts the
  job (bench_acoustic e2e), as bn3 drives it;
- bare: ONNX Runtime alone over the same windows, decoded before the clock
  starts, on one thread per core this process may use, each calling one
  shared session that has no pool of its own (bench_acoustic bare --intra 1),
  the fastest layout we measured and the one bn3 runs at any -t;
- birdnet: the Python library birdnet 1.3 in a process that loads the same
  model and predicts the same job with the same settings.

Times: "process" is the whole process from start to exit as this script sees
it (start-up, model load, decoding, inference, rows); "inner" is what the
program itself times: the predict call for bn3 and birdnet, the inference
loop for bare. Memory is the peak proportional set size (PSS, from
/proc/PID/smaps_rollup) of the process and its descendants, summed, sampled
every 50 ms: PSS splits shared pages among the processes that map them, so
birdnet's worker processes are not charged twice for what they share.

With --baseline, bench_acoustic of another release build (say, of an
earlier commit) runs the bn3 cases too, as "base", in the same rounds; its
ratio row divides its times by this build's (above 1: this build is faster).

A last pair of cases runs bn3 with the small model (so the pipeline, not the
model, weighs most) over one 1-minute and one 1-hour 192 kHz recording:
memory must not grow with a recording's length.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import psutil
import soundfile as sf
from figures import spread

ROOT = pathlib.Path(__file__).resolve().parents[1]
MAKE_MODELS = ROOT / "tests" / "model_library" / "make_models.py"
N_LABELS = 100
MODELS = ("small", "realistic")
WORKERS = (1, 2)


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


def prepare(work: pathlib.Path, n_files: int, seconds: float, long_too: bool) -> dict:
  models = {}
  for cost in MODELS:
    folder = work / f"model_{cost}"
    if not (folder / "model.onnx").exists():
      subprocess.run(
        [sys.executable, str(MAKE_MODELS), "acoustic", str(folder), "--labels", str(N_LABELS), "--cost", cost],
        check=True,
      )
    models[cost] = {"model": folder / "model.onnx", "labels": folder / "labels.txt"}
  job = []
  for i in range(n_files):
    path = work / f"job_{i}_{seconds:g}s.wav"
    if not path.exists():
      write_recording(path, 44100, seconds, 2, i)
    job.append(str(path))
  long = {}
  if long_too:
    for name, length in (("1 min", 60), ("1 hour", 3600)):
      path = work / f"192k_{length}s.wav"
      if not path.exists():
        write_recording(path, 192000, length, 1, 7)
      long[name] = str(path)
  return {"models": models, "job": job, "long": long}


def pss_kb(pid: int) -> int:
  try:
    with open(f"/proc/{pid}/smaps_rollup") as f:
      for line in f:
        if line.startswith("Pss:"):
          return int(line.split()[1])
  except OSError:
    pass  # the process ended between listing and reading
  return 0


def run_measured(command: list[str], env: dict | None = None) -> dict:
  """Runs one process; returns the last JSON line it printed, with the process
  wall seconds, the peak summed PSS of its process tree (MB) and the CPU
  seconds of the tree (user + system) added."""
  before = os.times()
  start = time.perf_counter()
  proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
  peak_kb = 0
  done = threading.Event()

  def sample() -> None:
    nonlocal peak_kb
    try:
      root = psutil.Process(proc.pid)
    except psutil.Error:
      return
    while not done.is_set():
      try:
        pids = [root.pid] + [p.pid for p in root.children(recursive=True)]
      except psutil.Error:
        pids = [root.pid]
      peak_kb = max(peak_kb, sum(pss_kb(pid) for pid in pids))
      done.wait(0.05)

  sampler = threading.Thread(target=sample)
  sampler.start()
  out, err = proc.communicate()
  wall = time.perf_counter() - start
  done.set()
  sampler.join()
  after = os.times()
  if proc.returncode != 0:
    raise RuntimeError(f"{' '.join(command[:3])} failed ({proc.returncode}): {err[-2000:]}")
  result = json.loads(out.strip().splitlines()[-1])
  result.update(
    process_s=wall,
    pss_mb=peak_kb / 1024,
    cpu_s=(after.children_user - before.children_user) + (after.children_system - before.children_system),
  )
  return result


def ours_command(
  tool: pathlib.Path, mode: str, model: dict, inputs: list[str], workers: int, batch: int = 1
) -> list[str]:
  return [
    str(tool),
    mode,
    "--model",
    str(model["model"]),
    "--labels",
    str(model["labels"]),
    "--workers",
    str(workers),
    "--batch",
    str(batch),
  ] + inputs


def birdnet_command(model: dict, inputs: list[str], workers: int) -> list[str]:
  return [sys.executable, __file__, "--birdnet-job", str(model["model"]), str(model["labels"]), str(workers)] + inputs


def birdnet_job(model: str, labels: str, workers: int, inputs: list[str]) -> None:
  import birdnet as bn

  m = bn.load_custom("acoustic", "3.0", "onnx", model, labels)
  rows = 0

  def on_file(result) -> None:
    nonlocal rows
    rows += len(result.to_dataframe())

  start = time.perf_counter()
  m.predict(
    inputs, top_k=None, n_workers=workers, batch_size=1, default_confidence_threshold=0.1, on_file_complete=on_file
  )
  print(json.dumps({"wall_s": time.perf_counter() - start, "rows": rows}))


def run_rounds(cases: dict, repeats: int) -> dict:
  """Runs every case once per round, a warm-up round first; returns the counted runs per case."""
  runs = {name: [] for name in cases}
  for round_no in range(repeats + 1):
    label = "warm-up" if round_no == 0 else f"round {round_no}/{repeats}"
    print(f"  {label} ...", file=sys.stderr, flush=True)
    for name, (command, env) in cases.items():
      r = run_measured(command, env)
      if round_no:
        runs[name].append(r)
  return runs


def ratios(runs: dict, a: str, b: str, key_a: str, key_b: str | None = None) -> list[float]:
  """Per round: runs[a][key_a] / runs[b][key_b]."""
  return [x[key_a] / y[key_b or key_a] for x, y in zip(runs[a], runs[b])]


def main() -> int:
  if len(sys.argv) > 1 and sys.argv[1] == "--birdnet-job":
    birdnet_job(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5:])
    return 0
  parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
  parser.add_argument("--build", type=pathlib.Path, default=ROOT / "build" / "release")
  parser.add_argument("--work", type=pathlib.Path, help="keep generated files here between runs")
  parser.add_argument("--repeats", type=int, default=3, help="counted rounds after the warm-up (at least 3)")
  parser.add_argument("--files", type=int, default=10, help="recordings in the job")
  parser.add_argument("--seconds", type=float, default=120, help="length of each recording of the job")
  parser.add_argument("--skip-birdnet", action="store_true")
  parser.add_argument(
    "--batch", type=int, default=1, help="batch_size of the bn3, base and bare cases (birdnet runs only at 1)"
  )
  parser.add_argument("--skip-long", action="store_true", help="leave out the 1-minute / 1-hour memory cases")
  parser.add_argument("--baseline", type=pathlib.Path, help="another release build whose bn3 cases run too")
  args = parser.parse_args()
  # birdnet is a rival at batch 1 only, as bn3's default runs.
  args.skip_birdnet = args.skip_birdnet or args.batch != 1
  if args.repeats < 3:
    parser.error("--repeats must be at least 3")
  tool = args.build / "bench" / "bench_acoustic"
  baseline = args.baseline / "bench" / "bench_acoustic" if args.baseline else None
  for program in (tool, baseline):
    if program and not program.exists():
      print(f"{program} is missing: build the release preset's bench_acoustic first", file=sys.stderr)
      return 1

  with tempfile.TemporaryDirectory(prefix="korvel-bench-") as tmp:
    work = args.work or pathlib.Path(tmp)
    work.mkdir(parents=True, exist_ok=True)
    files = prepare(work, args.files, args.seconds, not args.skip_long)
    # ORT_DISABLE_TELEMETRY: no telemetry from the ONNX Runtime under birdnet.
    birdnet_env = dict(os.environ, BIRDNET_APP_DATA=str(work / "birdnet_app_data"), ORT_DISABLE_TELEMETRY="1")

    cases: dict = {}
    for cost in MODELS:
      model = files["models"][cost]
      for w in WORKERS:
        cases[f"bn3 {cost} W={w}"] = (ours_command(tool, "e2e", model, files["job"], w, args.batch), None)
        if baseline:
          cases[f"base {cost} W={w}"] = (ours_command(baseline, "e2e", model, files["job"], w, args.batch), None)
        cores = len(os.sched_getaffinity(0))
        cases[f"bare {cost} W={w}"] = (ours_command(tool, "bare", model, files["job"], cores, args.batch), None)
        if not args.skip_birdnet:
          cases[f"birdnet {cost} W={w}"] = (birdnet_command(model, files["job"], w), birdnet_env)
    for name, path in files["long"].items():
      cases[f"bn3 {name} 192 kHz"] = (ours_command(tool, "e2e", files["models"]["small"], [path], 1), None)

    print(
      f"Job: {args.files} x {args.seconds:g} s, 44.1 kHz stereo, batch {args.batch}; {N_LABELS} labels; "
      f"{os.cpu_count()} CPUs; 1 warm-up + {args.repeats} counted rounds, cases interleaved"
    )
    print("Figures: median [min - max] over the counted rounds.\n")
    runs = run_rounds(cases, args.repeats)

    print(f"{'case':<26} {'process s':>22} {'inner s':>22} {'CPU s':>22} {'peak PSS MB':>24}")
    for name, rs in runs.items():
      print(
        f"{name:<26} {spread([r['process_s'] for r in rs], 2):>22} {spread([r['wall_s'] for r in rs], 2):>22} "
        f"{spread([r['cpu_s'] for r in rs], 2):>22} {spread([r['pss_mb'] for r in rs], 0):>24}"
      )
      if len({r.get('rows', r.get('windows')) for r in rs}) != 1:
        print(f"  note: {name} gave different counts across rounds")

    print("\nRatios, taken within each round: median [min - max]")
    rows = []
    if not args.skip_birdnet:
      for cost in MODELS:
        for w in WORKERS:
          a, b = f"bn3 {cost} W={w}", f"birdnet {cost} W={w}"
          tag = f"bn3 / birdnet, {cost}, W={w}"
          rows.append((tag, "speed, process", "birdnet process s / bn3 process s", ratios(runs, b, a, "process_s")))
          rows.append((tag, "speed, inner", "birdnet predict s / bn3 predict s", ratios(runs, b, a, "wall_s")))
          rows.append((tag, "memory", "bn3 peak PSS / birdnet peak PSS", ratios(runs, a, b, "pss_mb")))
          if runs[a][0]["rows"] != runs[b][0]["rows"]:
            print(f"  note: rows differ for {tag}: bn3 {runs[a][0]['rows']}, birdnet {runs[b][0]['rows']}")
    for cost in MODELS:
      for w in WORKERS:
        rows.append(
          (
            f"bn3 / bare, {cost}, W={w}",
            "speed, inner",
            "bare inference s / bn3 predict s (1 = as fast as bare)",
            ratios(runs, f"bare {cost} W={w}", f"bn3 {cost} W={w}", "wall_s"),
          )
        )
    if baseline:
      for cost in MODELS:
        for w in WORKERS:
          a, b = f"bn3 {cost} W={w}", f"base {cost} W={w}"
          rows.append(
            (
              f"base / bn3, {cost}, W={w}",
              "speed, process",
              "base process s / bn3 process s",
              ratios(runs, b, a, "process_s"),
            )
          )
          rows.append(
            (
              f"base / bn3, {cost}, W={w}",
              "speed, inner",
              "base predict s / bn3 predict s",
              ratios(runs, b, a, "wall_s"),
            )
          )
          if runs[a][0]["rows"] != runs[b][0]["rows"]:
            print(f"  note: rows differ for {cost} W={w}: bn3 {runs[a][0]['rows']}, base {runs[b][0]['rows']}")
    if files["long"]:
      rows.append(
        (
          "bn3 1 hour / 1 min, 192 kHz",
          "memory",
          "peak PSS of 1 hour / of 1 minute",
          ratios(runs, "bn3 1 hour 192 kHz", "bn3 1 min 192 kHz", "pss_mb"),
        )
      )
    print(f"{'row':<32} {'figure':<15} {'median [range]':<22} what it divides")
    for tag, figure, what, values in rows:
      print(f"{tag:<32} {figure:<15} {spread(values, 3):<22} {what}")
  return 0


if __name__ == "__main__":
  sys.exit(main())
