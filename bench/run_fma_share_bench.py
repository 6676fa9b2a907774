#!/usr/bin/env python3
"""What share of the cores' FP32 FMA peak bn3 -b 16 reaches: prints figures,
asserts nothing.

  .venv/test/bin/python bench/run_fma_share_bench.py [--build build/release] [--work DIR]
      [--threads 1,2,4,ALL] [--first-core 0] [--files-per-core 16] [--seconds 30]
      [--repeats 3] [--models realistic,large] [--peak-seconds 2] [--min-conf 0.1]

Needs bn3, bench_acoustic and bench_fma_peak from a release build.

Work per window: the FLOP of the model's convolutions and matrix products,
counted from the ONNX graph after shape inference at batch 1:
Conv = 2 x output elements x (input channels / group) x kH x kW,
MatMul and Gemm = 2 x M x N x K. Nothing else is counted (bias adds,
activations, pooling, the log spectrogram's element-wise steps, reductions);
the list of what else the graph holds is printed with its output elements.
The STFT is printed as an estimate of its own (a real FFT of N points taken
as 2.5 N log2 N FLOP per frame) and is left out of the shares.

Peak: bench_fma_peak with T threads on the same T cores, thread i pinned to
the i-th core; each thread runs 12 independent FMA chains in the widest
vectors the CPU has (AVX-512 here) after a warm-up, so that clocks have
settled; an FMA is 2 FLOP per lane.

For each core count T, everything runs pinned (taskset) to cores
N .. N+T-1 (--first-core N), each case as a process of its own, over an
archive of T x --files-per-core recordings of --seconds (30: 10 windows each)
at 44.1 kHz. A batch holds one recording's windows, so 30-s recordings make
batches of 10 at -b 16; --seconds 48 makes full ones. One warm-up round runs every case once uncounted; each counted round
then runs every case once, in the same order, so rivals alternate:
- peak: bench_fma_peak --threads T;
- bn3: bn3 ARCHIVE -o OUT -b 16 -t T --min_conf C (--min-conf, bn3's
  default 0.1), timed from start to exit;
- bn3 start: bn3 on one 3-s recording (start-up, model load, one window),
  so that "bn3 steady" = the archive's windows / (bn3 time - bn3 start time)
  leaves the start-up out (and one window's time on one core too much);
- predict: bench_acoustic e2e --workers T --batch 16: the model library's
  predict call as bn3 drives it (decoding, windows, inference, rows), timed
  inside the process from after the model's load;
- bare: bench_acoustic bare --workers T --batch 16: ONNX Runtime alone over
  the same windows, decoded before the clock starts, T threads on one shared
  session: the engine's ceiling.

Achieved GFLOP/s = windows per second x counted FLOP per window. Share of
peak = achieved GFLOP/s / the peak GFLOP/s of the same T cores measured in the
same round, taken within each round; figures are medians [min - max] over the
rounds. "bn3 / bare" divides bn3's share (or windows/s) by bare's.

The large model gives about 1,900 rows a window at 0.1 on these recordings
(a real model gives a few), and writing them costs bn3 about 5 % of its time:
--min-conf 0.99 shows bn3 without them.
"""

from __future__ import annotations

import argparse
import collections
import json
import math
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
import onnx
import soundfile as sf
from figures import spread

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
from support import app_data as app  # noqa: E402

ACOUSTIC = "acoustic-models/v3.0/onnx/model-fp32-999bb627e895.onnx"
WINDOW_SECONDS = 3
BATCH = 16


def write_recording(path: pathlib.Path, rate: int, seconds: float, seed: int) -> None:
  rng = np.random.default_rng(seed)
  t = np.arange(int(rate * seconds)) / rate
  x = 0.25 * np.sin(2 * np.pi * (700 + 2500 * np.abs(np.sin(0.05 * t + seed))) * t)
  sf.write(path, (x + 0.03 * rng.standard_normal(len(t))).astype(np.float32), rate, subtype="PCM_16")


def _dims(info: onnx.ValueInfoProto) -> list[int] | None:
  shape = info.type.tensor_type.shape
  if not info.type.tensor_type.HasField("shape"):
    return None
  dims = [d.dim_value if d.HasField("dim_value") else None for d in shape.dim]
  return None if None in dims else dims


def count_flop(model_path: pathlib.Path) -> dict:
  """FLOP per window of the model's Conv, MatMul and Gemm nodes at batch 1, an
  estimate of its STFT's, and the other node kinds with their output elements."""
  model = onnx.load(str(model_path), load_external_data=False)
  for value in model.graph.input:
    dim = value.type.tensor_type.shape.dim[0]
    dim.ClearField("dim_param")
    dim.dim_value = 1
  model = onnx.shape_inference.infer_shapes(model, data_prop=True)
  g = model.graph
  shapes = {v.name: _dims(v) for v in list(g.value_info) + list(g.input) + list(g.output)}
  shapes.update({t.name: list(t.dims) for t in g.initializer})
  counted = collections.Counter()
  flop = collections.Counter()
  other = collections.defaultdict(lambda: [0, 0])  # op -> [nodes, output elements]
  unknown = []
  stft_flop = 0.0
  for node in g.node:
    out = shapes.get(node.output[0])
    ins = [shapes.get(name) for name in node.input]
    if node.op_type == "Conv" and out and ins[1]:
      # The weight is [out channels, in channels / group, kH, kW].
      c_in_per_group, kh, kw = ins[1][1], ins[1][2], ins[1][3]
      flop["Conv"] += 2 * math.prod(out) * c_in_per_group * kh * kw
      counted["Conv"] += 1
    elif node.op_type == "MatMul" and out and ins[0]:
      flop["MatMul"] += 2 * math.prod(out) * ins[0][-1]
      counted["MatMul"] += 1
    elif node.op_type == "Gemm" and out and ins[0]:
      trans_a = next((a.i for a in node.attribute if a.name == "transA"), 0)
      k = ins[0][0] if trans_a else ins[0][1]
      flop["Gemm"] += 2 * math.prod(out) * k
      counted["Gemm"] += 1
    elif node.op_type in ("Conv", "MatMul", "Gemm"):
      unknown.append(node.name or node.op_type)
    else:
      if node.op_type in ("STFT", "DFT") and out:
        frames = out[1]
        n = 2 * (out[2] - 1)  # onesided: bins = N / 2 + 1
        stft_flop += frames * 2.5 * n * math.log2(n)
      entry = other[node.op_type]
      entry[0] += 1
      entry[1] += math.prod(out) if out else 0
  return {
    "flop": sum(flop.values()),
    "by_op": dict(flop),
    "nodes": dict(counted),
    "stft_flop": stft_flop,
    "other": dict(other),
    "unknown": unknown,
  }


def run(command: list[str], env: dict) -> tuple[float, float, str]:
  """Runs a process; returns its wall seconds, its CPU seconds (user + system) and its output."""
  before = os.times()
  start = time.perf_counter()
  proc = subprocess.run(command, env=env, capture_output=True, text=True)
  wall = time.perf_counter() - start
  after = os.times()
  if proc.returncode != 0:
    raise SystemExit(f"{' '.join(command[:4])} failed ({proc.returncode}): {proc.stderr[-2000:]}")
  cpu = (after.children_user - before.children_user) + (after.children_system - before.children_system)
  return wall, cpu, proc.stdout


def last_json(text: str) -> dict:
  return json.loads(text.strip().splitlines()[-1])


def prepare_model(work: pathlib.Path, name: str) -> pathlib.Path:
  """The app-data folder with `name`'s model placed where bn3 looks for it."""
  app_data = work / f"app_{name}"
  if (app_data / ACOUSTIC).exists():
    return app_data
  if name == "realistic":
    app.make_models(app_data, cost="realistic")
  elif name == "large":
    app.make_models(app_data)
    big = work / "large_model"
    if not (big / "model.onnx").exists():
      subprocess.run([sys.executable, str(ROOT / "bench/make_large_model.py"), str(big)], check=True)
    subprocess.run(
      [sys.executable, str(ROOT / "tests/model_library/files_place_models.py"), str(app_data), "--acoustic", str(big)],
      check=True,
      stdout=subprocess.DEVNULL,
    )
  else:
    raise SystemExit(f"unknown model {name}: realistic or large")
  return app_data


def print_flop(name: str, c: dict) -> None:
  parts = ", ".join(f"{op} {c['nodes'][op]} nodes {c['by_op'][op] / 1e9:.4f}" for op in c["by_op"])
  print(f"[{name}] counted FLOP per window: {c['flop'] / 1e9:.4f} G ({parts})")
  print(f"[{name}] STFT estimate, not in the shares: {c['stft_flop'] / 1e9:.4f} G")
  others = ", ".join(f"{op} x{n} ({elems:,} elements)" for op, (n, elems) in sorted(c["other"].items()))
  print(f"[{name}] not counted: {others}")
  if c["unknown"]:
    print(f"[{name}] note: shapes unknown, not counted: {', '.join(c['unknown'])}")


def main() -> int:
  all_cores = len(os.sched_getaffinity(0))
  parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
  parser.add_argument("--build", type=pathlib.Path, default=ROOT / "build" / "release")
  parser.add_argument("--work", type=pathlib.Path, help="keep generated files here between runs")
  parser.add_argument("--threads", default=f"1,2,4,{all_cores}", help="core counts T, comma-separated")
  parser.add_argument("--first-core", type=int, default=0, help="cores N .. N+T-1 are used")
  parser.add_argument("--files-per-core", type=int, default=16, help="recordings in the archive per core")
  parser.add_argument("--seconds", type=int, default=30, help="length of each recording, a multiple of 3")
  parser.add_argument("--repeats", type=int, default=3, help="counted rounds after the warm-up (at least 3)")
  parser.add_argument("--models", default="realistic", help="realistic and/or large, comma-separated")
  parser.add_argument("--peak-seconds", type=float, default=2.0, help="timed seconds of each peak run")
  parser.add_argument("--min-conf", default="0.1", help="bn3's --min_conf")
  parser.add_argument("--flop-only", action="store_true", help="print the FLOP counts and stop")
  args = parser.parse_args()
  if args.repeats < 3:
    parser.error("--repeats must be at least 3")
  if args.seconds <= 0 or args.seconds % WINDOW_SECONDS:
    parser.error(f"--seconds must be a positive multiple of {WINDOW_SECONDS}")
  per_recording = args.seconds // WINDOW_SECONDS
  threads = [int(t) for t in args.threads.split(",")]
  cores = sorted(os.sched_getaffinity(0))
  if args.first_core + max(threads) > all_cores:
    parser.error(f"cores {args.first_core} .. {args.first_core + max(threads) - 1}: this process may use {all_cores}")
  programs = {
    "bn3": args.build / "korvel_core/bn3/bn3",
    "acoustic": args.build / "bench/bench_acoustic",
    "peak": args.build / "bench/bench_fma_peak",
  }
  for program in programs.values():
    if not program.exists():
      print(f"{program} is missing: build the release preset first", file=sys.stderr)
      return 1

  with tempfile.TemporaryDirectory(prefix="korvel-fma-") as tmp:
    work = args.work or pathlib.Path(tmp)
    work.mkdir(parents=True, exist_ok=True)
    models = {name: prepare_model(work, name) for name in args.models.split(",")}
    flop = {name: count_flop(app_data / ACOUSTIC) for name, app_data in models.items()}
    for name, c in flop.items():
      print_flop(name, c)
    if args.flop_only:
      return 0

    audio = work / "audio"
    audio.mkdir(exist_ok=True)
    n_max = max(threads) * args.files_per_core
    recordings = [audio / f"rec{i:03d}_{args.seconds}s.wav" for i in range(n_max)]
    for i, path in enumerate(recordings):
      if not path.exists():
        write_recording(path, 44100, args.seconds, i)
    start_recording = work / "start_3s.wav"
    if not start_recording.exists():
      write_recording(start_recording, 44100, WINDOW_SECONDS, 99)

    print(
      f"\n{len(cores)} CPUs; cores {args.first_core} + T; archive: T x {args.files_per_core} recordings of {args.seconds} s "
      f"({per_recording} windows each), -b {BATCH}; 1 warm-up + {args.repeats} counted rounds, interleaved"
    )
    print("Figures: median [min - max] over the counted rounds.")
    table = []
    for name, app_data in models.items():
      onnx_path = app_data / ACOUSTIC
      labels = onnx_path.parent / "labels" / "en_us.txt"
      env = dict(os.environ, BIRDNET_APP_DATA=str(app_data), ORT_DISABLE_TELEMETRY="1")
      for t in threads:
        first = cores[args.first_core]
        pin = ["taskset", "-c", ",".join(str(c) for c in cores[args.first_core : args.first_core + t])]
        archive = work / f"archive_{t}"
        if archive.exists():
          shutil.rmtree(archive)
        archive.mkdir()
        files = recordings[: t * args.files_per_core]
        for path in files:
          (archive / path.name).symlink_to(path)
        windows = len(files) * per_recording
        out = work / "out"

        busy = []  # CPU seconds / wall seconds of each archive run of bn3

        def bn3(inputs: pathlib.Path) -> float:
          shutil.rmtree(out, ignore_errors=True)
          command = [str(programs["bn3"]), str(inputs), "-o", str(out), "-b", str(BATCH), "-t", str(t)]
          wall, cpu, _ = run(pin + command + ["--min_conf", args.min_conf], env)
          if inputs == archive:
            busy.append(cpu / wall)
          return wall

        def acoustic(mode: str) -> float:
          command = [str(programs["acoustic"]), mode, "--model", str(onnx_path), "--labels", str(labels)]
          command += ["--workers", str(t), "--batch", str(BATCH)] + [str(f) for f in files]
          return last_json(run(pin + command, env)[2])["wall_s"]

        def peak() -> float:
          command = [str(programs["peak"]), "--threads", str(t), "--seconds", str(args.peak_seconds)]
          r = last_json(run(pin + command, env)[2])
          return r["gflops_total"]

        cases = {
          "peak": peak,
          "bn3": lambda: bn3(archive),
          "bn3 start": lambda: bn3(start_recording),
          "predict": lambda: acoustic("e2e"),
          "bare": lambda: acoustic("bare"),
        }
        rounds = {case: [] for case in cases}
        for round_no in range(args.repeats + 1):
          print(f"  [{name}] T={t} {'warm-up' if round_no == 0 else f'round {round_no}'} ...", file=sys.stderr)
          for case, measure in cases.items():
            value = measure()
            if round_no:
              rounds[case].append(value)

        per_window = flop[name]["flop"]
        rate = {
          "bn3 process": [windows / s for s in rounds["bn3"]],
          "bn3 steady": [windows / (a - b) for a, b in zip(rounds["bn3"], rounds["bn3 start"])],
          "predict": [windows / s for s in rounds["predict"]],
          "bare": [windows / s for s in rounds["bare"]],
        }
        peaks = rounds["peak"]
        print(
          f"\n[{name}] T={t} (cores {first}-{first + t - 1}), {windows} windows: peak {spread(peaks, 1)} GFLOP/s "
          f"({spread([p / t for p in peaks], 1)} per core); bn3 {spread(rounds['bn3'], 2)} s, "
          f"bn3 start (one 3-s recording) {spread(rounds['bn3 start'], 2)} s; bn3's busy cores (CPU s / wall s) "
          f"{spread(busy[1:], 2)}"
        )
        print(f"  {'case':<12} {'windows/s':>24} {'GFLOP/s':>26} {'share of peak':>24}")
        shares = {}
        for case, values in rate.items():
          gflops = [w * per_window / 1e9 for w in values]
          shares[case] = [g / p for g, p in zip(gflops, peaks)]
          print(f"  {case:<12} {spread(values, 1):>24} {spread(gflops, 1):>26} {spread(shares[case], 3):>24}")
        for case in ("bn3 process", "bn3 steady", "predict"):
          print(f"  {case} / bare: {spread([a / b for a, b in zip(shares[case], shares['bare'])], 3)}")
        table.append((name, t, peaks, shares))

    print("\nShare of the FMA peak: achieved GFLOP/s (windows/s x counted FLOP per window) / peak GFLOP/s of the")
    print("same cores in the same round; median [min - max]")
    print(f"{'model':<10} {'T':>3} {'peak GFLOP/s':>24} {'bn3 process':>22} {'bn3 steady':>22} {'bare':>22}")
    for name, t, peaks, shares in table:
      print(
        f"{name:<10} {t:>3} {spread(peaks, 0):>24} {spread(shares['bn3 process'], 3):>22} "
        f"{spread(shares['bn3 steady'], 3):>22} {spread(shares['bare'], 3):>22}"
      )
  return 0


if __name__ == "__main__":
  sys.exit(main())
