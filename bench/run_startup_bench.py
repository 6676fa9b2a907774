#!/usr/bin/env python3
"""Start-up of bn3 with a model of the published size: prints figures, asserts nothing.

  .venv/test/bin/python bench/run_startup_bench.py [--build build/release] [--work DIR]
      [--repeats 3] [--skip-birdnet] [--skip-long] [--keep]

Needs bn3 from a release build (cmake --preset release && cmake --build
--preset release --target bn3). Generates, with bench/make_large_model.py, an
acoustic model of the published V3.0 model's size and interface (541.6 MB,
11,560 classes, embeddings 1280 wide) and places it in two app-data folders:

- "plain": the folder where bn3 keeps its optimised copy is blocked (a file
  stands at its name), so every run loads the model as bn3 did before it had
  the copy (the run log then gets one line saying so);
- "cached": the optimised copy is made once before the rounds (warm cache).

Cases, each run as processes of their own, page cache warm (one warm-up
round runs every case once and is not counted), then every counted round
runs every case once more in the same order, so rivals alternate:
- bn3 on one 3-s recording, plain and cached;
- birdnet 1.3.1 on the same job, with the same model file;
- 4 bn3 processes started together, each on one 3-s recording: the peak of
  their summed PSS, plain and cached;
- the one-time build: bn3 on the 3-s recording with the copy removed
  first (a cold cache), and the copy's size on disk;
- bn3 on one 10-minute recording, plain and cached.

CPU: user + system seconds of the processes, which a busy machine inflates
less than wall time. Memory: PSS and Pss_Anon from /proc/PID/smaps_rollup, of the process and its
descendants, summed, sampled every 10 ms; the peak is the largest sample.
PSS splits pages shared between processes (a mapped model) among them;
Pss_Anon is the process's anonymous memory, which nobody shares. Figures are
medians over the counted rounds with [min - max]; each ratio is taken within
a round and then summarised the same way, and says what it divides by what.
Generated files (about 1.5 GB) are removed at the end unless --keep.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import psutil

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
from figures import spread  # noqa: E402
from run_acoustic_bench import write_recording  # noqa: E402

MAKE_LARGE = ROOT / "bench" / "make_large_model.py"
PLACE = ROOT / "tests" / "model_library" / "files_place_models.py"
CACHE = pathlib.Path("korvel-cache") / "acoustic-v3.0"
CONCURRENT = 4


def smaps(pid: int) -> tuple[int, int]:
  """(Pss, Pss_Anon) of one process in kB; zeros once it has ended."""
  pss = anon = 0
  try:
    with open(f"/proc/{pid}/smaps_rollup") as f:
      for line in f:
        if line.startswith("Pss:"):
          pss = int(line.split()[1])
        elif line.startswith("Pss_Anon:"):
          anon = int(line.split()[1])
  except OSError:
    pass
  return pss, anon


def run_together(commands: list[list[str]], env: dict) -> dict:
  """Starts the commands at once; returns the wall seconds until the last
  ends, their CPU seconds (user + system) and the peaks (MB) of their summed
  PSS and Pss_Anon."""
  before = os.times()
  start = time.perf_counter()
  procs = [subprocess.Popen(c, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env) for c in commands]
  peak = {"pss": 0, "anon": 0}
  done = threading.Event()

  def sample() -> None:
    while not done.is_set():
      pids = []
      for p in procs:
        try:
          root = psutil.Process(p.pid)
          pids += [root.pid] + [c.pid for c in root.children(recursive=True)]
        except psutil.Error:
          pass
      figures = [smaps(pid) for pid in pids]
      peak["pss"] = max(peak["pss"], sum(f[0] for f in figures))
      peak["anon"] = max(peak["anon"], sum(f[1] for f in figures))
      done.wait(0.01)

  sampler = threading.Thread(target=sample)
  sampler.start()
  outputs = [p.communicate() for p in procs]
  wall = time.perf_counter() - start
  after = os.times()
  done.set()
  sampler.join()
  for p, (_, err) in zip(procs, outputs):
    if p.returncode != 0:
      raise RuntimeError(f"{' '.join(p.args[:3])} failed ({p.returncode}): {err[-2000:]}")
  cpu = (after.children_user - before.children_user) + (after.children_system - before.children_system)
  return {"wall_s": wall, "cpu_s": cpu, "pss_mb": peak["pss"] / 1024, "anon_mb": peak["anon"] / 1024}


def birdnet_job(model: str, labels: str, recording: str) -> None:
  import birdnet as bn

  m = bn.load_custom("acoustic", "3.0", "onnx", model, labels)
  m.predict([recording], top_k=None, n_workers=1, batch_size=1, default_confidence_threshold=0.1)


def prepare(work: pathlib.Path) -> dict:
  model = work / "model"
  if not (model / "model.onnx").exists():
    subprocess.run([sys.executable, str(MAKE_LARGE), str(model)], check=True)
  folders = {}
  for name in ("plain", "cached"):
    app = work / f"app_{name}"
    if not app.exists():
      subprocess.run(
        [sys.executable, str(PLACE), str(app), "--acoustic", str(model)], check=True, stdout=subprocess.DEVNULL
      )
    folders[name] = app
  blocker = folders["plain"] / CACHE.parts[0]
  if not blocker.exists():
    blocker.write_text("keeps bn3 from making its optimised copy here\n")
  jobs = {}
  for name, seconds in (("3 s", 3), ("10 min", 600)):
    folder = work / f"job_{seconds}s"
    for i in range(CONCURRENT if seconds == 3 else 1):
      path = folder / f"rec{i}.wav"
      if not path.exists():
        folder.mkdir(parents=True, exist_ok=True)
        write_recording(path, 32000, seconds, 1, i)
    jobs[name] = sorted(str(p) for p in folder.glob("*.wav"))
  return {"model": model, "apps": folders, "jobs": jobs}


def main() -> int:
  if len(sys.argv) > 1 and sys.argv[1] == "--birdnet-job":
    birdnet_job(*sys.argv[2:5])
    return 0
  parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
  parser.add_argument("--build", type=pathlib.Path, default=ROOT / "build" / "release")
  parser.add_argument("--work", type=pathlib.Path, help="keep generated files here (with --keep)")
  parser.add_argument("--repeats", type=int, default=3, help="counted rounds after the warm-up (at least 3)")
  parser.add_argument("--skip-birdnet", action="store_true")
  parser.add_argument("--skip-long", action="store_true", help="leave out the 10-minute recording")
  parser.add_argument("--keep", action="store_true", help="keep the generated files in --work")
  args = parser.parse_args()
  if args.repeats < 3:
    parser.error("--repeats must be at least 3")
  bn3 = args.build / "korvel_core" / "bn3" / "bn3"
  if not bn3.exists():
    print(f"{bn3} is missing: build the release preset's bn3 first", file=sys.stderr)
    return 1

  work = args.work or pathlib.Path(tempfile.mkdtemp(prefix="korvel-startup-bench-"))
  try:
    work.mkdir(parents=True, exist_ok=True)
    files = prepare(work)
    logs = work / "logs"
    logs.mkdir(exist_ok=True)
    out = work / "out"

    def bn3_cmd(app: str, recording: str, tag: str) -> tuple[list[str], dict]:
      env = dict(os.environ, BIRDNET_APP_DATA=str(files["apps"][app]), TMPDIR=str(logs))
      return [str(bn3), recording, "-o", str(out / tag)], env

    short = files["jobs"]["3 s"]
    cached_entry_root = files["apps"]["cached"] / CACHE
    # The copy is made once before the rounds: the cached cases see a warm cache.
    command, env = bn3_cmd("cached", short[0], "setup")
    start = time.perf_counter()
    run_together([command], env)
    first_build_s = time.perf_counter() - start

    cases: dict = {}
    cases["bn3 3 s, plain"] = [bn3_cmd("plain", short[0], "plain")]
    cases["bn3 3 s, cached"] = [bn3_cmd("cached", short[0], "cached")]
    if not args.skip_birdnet:
      model = next((files["apps"]["plain"] / "acoustic-models" / "v3.0" / "onnx").glob("model-fp32-*.onnx"))
      labels = files["apps"]["plain"] / "acoustic-models" / "v3.0" / "onnx" / "labels" / "en_us.txt"
      cases["birdnet 3 s"] = [
        ([sys.executable, __file__, "--birdnet-job", str(model), str(labels), short[0]], dict(os.environ))
      ]
    cases[f"{CONCURRENT} x bn3 3 s, plain"] = [bn3_cmd("plain", r, f"pc{i}") for i, r in enumerate(short)]
    cases[f"{CONCURRENT} x bn3 3 s, cached"] = [bn3_cmd("cached", r, f"cc{i}") for i, r in enumerate(short)]
    cases["bn3 3 s, cold cache (build)"] = [bn3_cmd("cached", short[0], "cold")]
    if not args.skip_long:
      cases["bn3 10 min, plain"] = [bn3_cmd("plain", files["jobs"]["10 min"][0], "lp")]
      cases["bn3 10 min, cached"] = [bn3_cmd("cached", files["jobs"]["10 min"][0], "lc")]

    print(
      f"Model: {(files['model'] / 'model.onnx').stat().st_size:,} bytes, 11,560 classes; {os.cpu_count()} CPUs; "
      f"1 warm-up + {args.repeats} counted rounds, cases interleaved"
    )
    print(f"First build of the optimised copy (before the rounds): {first_build_s:.2f} s\n")
    runs: dict = {name: [] for name in cases}
    sizes = []
    for round_no in range(args.repeats + 1):
      print("  warm-up ..." if round_no == 0 else f"  round {round_no}/{args.repeats} ...", file=sys.stderr, flush=True)
      for name, commands in cases.items():
        if "cold cache" in name:
          shutil.rmtree(cached_entry_root, ignore_errors=True)
        env = commands[0][1]
        r = run_together([c for c, _ in commands], env)
        if "cold cache" in name:
          sizes.append(sum(f.stat().st_size for f in cached_entry_root.rglob("*") if f.is_file()) / 2**20)
        if round_no:
          runs[name].append(r)

    print(f"{'case':<32} {'wall s':>22} {'CPU s':>22} {'peak Pss_Anon MB':>24} {'peak PSS MB':>24}")
    for name, rs in runs.items():
      print(
        f"{name:<32} {spread([r['wall_s'] for r in rs]):>22} {spread([r['cpu_s'] for r in rs]):>22} "
        f"{spread([r['anon_mb'] for r in rs], 0):>24} "
        f"{spread([r['pss_mb'] for r in rs], 0):>24}"
      )
    print(
      f"\nOptimised copy on disk: {spread(sizes, 1)} MB (the source model: "
      f"{(files['model'] / 'model.onnx').stat().st_size / 2**20:.1f} MB)"
    )

    def ratio(a: str, b: str, key: str) -> list[float]:
      return [x[key] / y[key] for x, y in zip(runs[a], runs[b])]

    rows = [
      (
        "bn3 3 s cached / plain",
        "wall",
        ratio("bn3 3 s, cached", "bn3 3 s, plain", "wall_s"),
        "cached wall s / plain wall s (target: at most 0.125)",
      ),
      (
        "bn3 3 s cached / plain",
        "CPU",
        ratio("bn3 3 s, cached", "bn3 3 s, plain", "cpu_s"),
        "cached CPU s / plain CPU s (a busy machine inflates it less than wall)",
      ),
      (
        "bn3 3 s cached / plain",
        "Pss_Anon",
        ratio("bn3 3 s, cached", "bn3 3 s, plain", "anon_mb"),
        "cached peak Pss_Anon / plain peak Pss_Anon",
      ),
      (
        f"{CONCURRENT} x bn3 cached / plain",
        "PSS",
        ratio(f"{CONCURRENT} x bn3 3 s, cached", f"{CONCURRENT} x bn3 3 s, plain", "pss_mb"),
        "peak summed PSS, cached / plain",
      ),
      (
        "cold cache / plain",
        "wall",
        ratio("bn3 3 s, cold cache (build)", "bn3 3 s, plain", "wall_s"),
        "wall of the run that builds / plain wall",
      ),
    ]
    if not args.skip_birdnet:
      rows.append(
        (
          "birdnet / bn3 cached",
          "wall",
          ratio("birdnet 3 s", "bn3 3 s, cached", "wall_s"),
          "birdnet wall s / bn3 cached wall s",
        )
      )
    if not args.skip_long:
      rows.append(
        (
          "bn3 10 min cached / plain",
          "wall",
          ratio("bn3 10 min, cached", "bn3 10 min, plain", "wall_s"),
          "cached wall s / plain wall s (at most 1: not slower)",
        )
      )
    print(f"\n{'ratio':<30} {'figure':<9} {'median [range]':<24} what it divides")
    for tag, figure, values, what in rows:
      print(f"{tag:<30} {figure:<9} {spread(values, 3):<24} {what}")
  finally:
    if not args.keep:
      shutil.rmtree(work, ignore_errors=True)
  return 0


if __name__ == "__main__":
  sys.exit(main())
