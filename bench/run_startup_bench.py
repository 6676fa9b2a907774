#!/usr/bin/env python3
"""Start-up of bn3 with a model of the published size: prints figures, asserts nothing.

  .venv/test/bin/python bench/run_startup_bench.py [--build build/release] [--work DIR]
      [--repeats 3] [--batch-sizes 1,16] [--workers 1] [--baseline OTHER_BUILD]
      [--skip-birdnet] [--skip-long] [--keep]

Needs bn3 from a release build (cmake --preset release && cmake --build
--preset release --target bn3). Generates, with bench/make_large_model.py, an
acoustic model of the published V3.0 model's size and interface (541.6 MB,
11,560 classes, embeddings 1280 wide) and places it in app-data folders:

- "plain": the folder where bn3 keeps its optimised copy is blocked (a file
  stands at its name), so every run loads the model as bn3 did before it had
  the copy (the run log then gets one line saying so);
- "cached": the optimised copy is made once before the rounds (warm copy);
- with --baseline, "base": the same for the bn3 of another release build (say,
  of an earlier commit), whose copies are kept apart from this build's.

Cases, each run as processes of their own, page cache warm (one warm-up
round runs every case once and is not counted), then every counted round
runs every case once more in the same order, so rivals alternate. Each bn3
case runs at every batch size of --batch-sizes (bn3 -b) with --workers
workers (bn3 -t):
- bn3 on one 3-s recording, plain and cached;
- birdnet 1.3.1 on the same job, with the same model file (batch 1, 1 worker);
- 4 bn3 processes started together, each on one 3-s recording: the peak of
  their summed PSS, plain and cached;
- the one-time build: bn3 on the 3-s recording with the copy removed first
  (a cold cache; its proof runs in a child process, which the memory
  sampling includes), and the copy's size on disk;
- bn3 on one 10-minute recording, plain and cached;
- with --baseline: the other build's bn3 on the cached cases and the build.

CPU: user + system seconds of the processes, which a busy machine inflates
less than wall time. Memory: PSS and Pss_Anon from /proc/PID/smaps_rollup, of the process and its
descendants, summed, sampled every 10 ms; the peak is the largest sample.
PSS splits pages shared between processes (a mapped model) among them;
Pss_Anon is the process's anonymous memory, which nobody shares. Figures are
medians over the counted rounds with [min - max]; each ratio is taken within
a round and then summarised the same way, and says what it divides by what.
At the end, the result files of the last round are compared: cold and cached
runs of one build must write the same bytes at each batch size, and every
load's scores are compared with birdnet's.
Generated files (about 2 GB) are removed at the end unless --keep.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import statistics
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


def birdnet_scores(model: str, labels: str, recording: str) -> dict:
  """birdnet 1.3.1's scores of one recording at its defaults, by (window start, species)."""
  probe = (
    "import sys, birdnet\n"
    "m = birdnet.load_custom('acoustic', '3.0', 'onnx', sys.argv[1], sys.argv[2])\n"
    "r = m.predict([sys.argv[3]], top_k=None, n_workers=1, batch_size=1, default_confidence_threshold=0.1)\n"
    "for x in r.to_dataframe().itertuples(index=False):\n"
    "  print(f'{float(x.start_time)}\\t{x.species_name}\\t{float(x.confidence)!r}')\n"
  )
  env = dict(os.environ, ORT_DISABLE_TELEMETRY="1")
  result = subprocess.run(
    [sys.executable, "-c", probe, model, labels, recording], env=env, capture_output=True, text=True, check=True
  )
  scores = {}
  for line in result.stdout.splitlines():
    start, species, confidence = line.split("\t")
    scores[(round(float(start), 1), species.split("_")[0])] = float(confidence)
  return scores


def bn3_scores(folder: pathlib.Path) -> dict:
  """bn3's rows of the one result file under `folder`, by (window start, species)."""
  scores = {}
  for result in folder.rglob("*.csv"):
    for line in result.read_text().splitlines()[1:]:
      r = line.split(",")
      scores[(round(float(r[0]), 1), r[2])] = float(r[4])
  return scores


def parity_line(mine: dict, theirs: dict) -> str:
  """The largest difference from birdnet on rows both give, and the rows only
  one gives (near the threshold, a difference may put a row on either side)."""
  both = mine.keys() & theirs.keys()
  worst = max((abs(mine[k] - theirs[k]) for k in both), default=0.0)
  alone = sorted(
    [("bn3", k, mine[k]) for k in mine.keys() - both] + [("birdnet", k, theirs[k]) for k in theirs.keys() - both]
  )
  text = f"{len(both)} rows in both, largest difference {worst:.2e} ({'within' if worst <= 1e-4 else 'BEYOND'} 1e-4)"
  # Result files give four decimals, so up to 5e-5 of a difference is their rounding.
  if alone:
    text += "; only in one: " + ", ".join(f"{who} {k[0]} s {k[1]} {v:.4f}" for who, k, v in alone)
  return text


def place_app(work: pathlib.Path, name: str, model: pathlib.Path) -> pathlib.Path:
  app = work / f"app_{name}"
  if not app.exists():
    subprocess.run(
      [sys.executable, str(PLACE), str(app), "--acoustic", str(model)], check=True, stdout=subprocess.DEVNULL
    )
  return app


def prepare(work: pathlib.Path, with_base: bool) -> dict:
  model = work / "model"
  if not (model / "model.onnx").exists():
    subprocess.run([sys.executable, str(MAKE_LARGE), str(model)], check=True)
  folders = {name: place_app(work, name, model) for name in ("plain", "cached") + (("base",) if with_base else ())}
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


def written(folder: pathlib.Path) -> dict[str, bytes]:
  """The files under `folder` by relative path, with their bytes."""
  return {str(f.relative_to(folder)): f.read_bytes() for f in sorted(folder.rglob("*")) if f.is_file()}


def main() -> int:
  if len(sys.argv) > 1 and sys.argv[1] == "--birdnet-job":
    birdnet_job(*sys.argv[2:5])
    return 0
  parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
  parser.add_argument("--build", type=pathlib.Path, default=ROOT / "build" / "release")
  parser.add_argument("--work", type=pathlib.Path, help="keep generated files here (with --keep)")
  parser.add_argument("--repeats", type=int, default=3, help="counted rounds after the warm-up (at least 3)")
  parser.add_argument("--batch-sizes", default="1,16", help="bn3 -b values, comma-separated (default: 1,16)")
  parser.add_argument("--workers", type=int, default=1, help="bn3 -t (default: 1)")
  parser.add_argument("--baseline", type=pathlib.Path, help="another release build whose bn3 runs the cached cases")
  parser.add_argument("--skip-birdnet", action="store_true")
  parser.add_argument("--skip-long", action="store_true", help="leave out the 10-minute recording")
  parser.add_argument("--keep", action="store_true", help="keep the generated files in --work")
  args = parser.parse_args()
  if args.repeats < 3:
    parser.error("--repeats must be at least 3")
  try:
    batches = [int(b) for b in args.batch_sizes.split(",")]
  except ValueError:
    parser.error("--batch-sizes takes whole numbers separated by commas, e.g. 1,16")
  if not batches or min(batches) < 1 or len(set(batches)) != len(batches):
    parser.error("--batch-sizes takes distinct whole numbers of at least 1")
  programs = {"bn3": args.build / "korvel_core" / "bn3" / "bn3"}
  if args.baseline:
    programs["base"] = args.baseline / "korvel_core" / "bn3" / "bn3"
  for program in programs.values():
    if not program.exists():
      print(f"{program} is missing: build the release preset's bn3 first", file=sys.stderr)
      return 1

  work = args.work or pathlib.Path(tempfile.mkdtemp(prefix="korvel-startup-bench-"))
  try:
    work.mkdir(parents=True, exist_ok=True)
    files = prepare(work, "base" in programs)
    logs = work / "logs"
    logs.mkdir(exist_ok=True)
    out = work / "out"
    shutil.rmtree(out, ignore_errors=True)
    # This build's copies in "cached", the other build's in "base": a build
    # removes copies it did not make, so they never share a folder.
    copy_app = {"bn3": "cached", "base": "base"}

    def bn3_cmd(program: str, app: str, recording: str, tag: str, batch: int) -> tuple[list[str], dict]:
      env = dict(os.environ, BIRDNET_APP_DATA=str(files["apps"][app]), TMPDIR=str(logs))
      command = [str(programs[program]), recording, "-o", str(out / tag), "-b", str(batch), "-t", str(args.workers)]
      return command, env

    short = files["jobs"]["3 s"]
    first_build_s = {}
    for program, app in copy_app.items():
      if program in programs:
        # The copy is made once before the rounds: the cached cases see a warm copy.
        shutil.rmtree(files["apps"][app] / CACHE, ignore_errors=True)
        command, env = bn3_cmd(program, app, short[0], f"setup-{program}", 1)
        first_build_s[program] = run_together([command], env)["wall_s"]

    # name -> (commands with their environment, the copy to remove first or None)
    cases: dict = {}
    for b in batches:
      for program in programs:
        app = copy_app[program]
        if program == "bn3":
          cases[f"bn3 3 s -b {b}, plain"] = ([bn3_cmd(program, "plain", short[0], f"plain-b{b}", b)], None)
        cases[f"{program} 3 s -b {b}, cached"] = ([bn3_cmd(program, app, short[0], f"{app}-b{b}", b)], None)
      if b == batches[0] and not args.skip_birdnet:
        model = next((files["apps"]["plain"] / "acoustic-models" / "v3.0" / "onnx").glob("model-fp32-*.onnx"))
        labels = files["apps"]["plain"] / "acoustic-models" / "v3.0" / "onnx" / "labels" / "en_us.txt"
        command = [sys.executable, __file__, "--birdnet-job", str(model), str(labels), short[0]]
        cases["birdnet 3 s"] = ([(command, dict(os.environ, ORT_DISABLE_TELEMETRY="1"))], None)
      for program in programs:
        app = copy_app[program]
        if program == "bn3":
          cases[f"{CONCURRENT} x bn3 3 s -b {b}, plain"] = (
            [bn3_cmd(program, "plain", r, f"4plain-b{b}-{i}", b) for i, r in enumerate(short)],
            None,
          )
        cases[f"{CONCURRENT} x {program} 3 s -b {b}, cached"] = (
          [bn3_cmd(program, app, r, f"4{app}-b{b}-{i}", b) for i, r in enumerate(short)],
          None,
        )
      for program in programs:
        app = copy_app[program]
        cases[f"{program} 3 s -b {b}, cold (build)"] = (
          [bn3_cmd(program, app, short[0], f"cold-{app}-b{b}", b)],
          files["apps"][app] / CACHE,
        )
      if not args.skip_long:
        long = files["jobs"]["10 min"][0]
        cases[f"bn3 10 min -b {b}, plain"] = ([bn3_cmd("bn3", "plain", long, f"long-plain-b{b}", b)], None)
        for program in programs:
          app = copy_app[program]
          cases[f"{program} 10 min -b {b}, cached"] = ([bn3_cmd(program, app, long, f"long-{app}-b{b}", b)], None)

    print(
      f"Model: {(files['model'] / 'model.onnx').stat().st_size:,} bytes, 11,560 classes; {os.cpu_count()} CPUs; "
      f"bn3 -t {args.workers}, -b {args.batch_sizes}; 1 warm-up + {args.repeats} counted rounds, cases interleaved"
    )
    if args.baseline:
      print(f"base: the bn3 of {args.baseline}")
    print(
      "First build of the optimised copy (before the rounds, -b 1): "
      + ", ".join(f"{p} {s:.2f} s" for p, s in first_build_s.items())
      + "\n"
    )
    runs: dict = {name: [] for name in cases}
    sizes: dict = {program: [] for program in programs}
    for round_no in range(args.repeats + 1):
      print("  warm-up ..." if round_no == 0 else f"  round {round_no}/{args.repeats} ...", file=sys.stderr, flush=True)
      for name, (commands, copy) in cases.items():
        if copy:
          shutil.rmtree(copy, ignore_errors=True)
        r = run_together([c for c, _ in commands], commands[0][1])
        if copy:
          sizes[name.split()[0]].append(sum(f.stat().st_size for f in copy.rglob("*") if f.is_file()) / 2**20)
        if round_no:
          runs[name].append(r)

    print(f"{'case':<34} {'wall s':>22} {'CPU s':>22} {'peak Pss_Anon MB':>20} {'peak PSS MB':>20}")
    for name, rs in runs.items():
      print(
        f"{name:<34} {spread([r['wall_s'] for r in rs]):>22} {spread([r['cpu_s'] for r in rs]):>22} "
        f"{spread([r['anon_mb'] for r in rs], 0):>20} "
        f"{spread([r['pss_mb'] for r in rs], 0):>20}"
      )
    print(
      "\nOptimised copy on disk: "
      + ", ".join(f"{p} {spread(s, 1)} MB" for p, s in sizes.items())
      + f" (the source model: {(files['model'] / 'model.onnx').stat().st_size / 2**20:.1f} MB)"
    )

    for record in (files["apps"]["cached"] / CACHE).glob("*/entry.txt"):
      verdict = [line for line in record.read_text().splitlines() if line.startswith("prepack ")]
      print(f"The copy's proof on pre-packing: {verdict[0] if verdict else 'none recorded'}")

    def ratio(a: str, b: str, key: str) -> list[float]:
      return [x[key] / y[key] for x, y in zip(runs[a], runs[b])]

    rows = []
    for b in batches:
      short_plain, short_cached = f"bn3 3 s -b {b}, plain", f"bn3 3 s -b {b}, cached"
      together = f"{CONCURRENT} x bn3 3 s -b {b}"
      rows += [
        (f"bn3 3 s -b {b} cached / plain", "wall", ratio(short_cached, short_plain, "wall_s"), "cached / plain wall s"),
        (f"bn3 3 s -b {b} cached / plain", "CPU", ratio(short_cached, short_plain, "cpu_s"), "cached / plain CPU s"),
        (
          f"bn3 3 s -b {b} cached / plain",
          "Pss_Anon",
          ratio(short_cached, short_plain, "anon_mb"),
          "cached / plain peak Pss_Anon",
        ),
        (
          f"{together} cached / plain",
          "PSS",
          ratio(f"{together}, cached", f"{together}, plain", "pss_mb"),
          "peak summed PSS, cached / plain",
        ),
        (
          f"bn3 -b {b} cold / plain",
          "wall",
          ratio(f"bn3 3 s -b {b}, cold (build)", short_plain, "wall_s"),
          "wall of the run that builds / plain wall",
        ),
      ]
      if not args.skip_birdnet:
        rows.append(
          (
            f"birdnet / bn3 -b {b} cached",
            "wall",
            ratio("birdnet 3 s", short_cached, "wall_s"),
            "birdnet wall s / bn3 cached wall s (3 s)",
          )
        )
      if not args.skip_long:
        rows.append(
          (
            f"bn3 10 min -b {b} cached / plain",
            "wall",
            ratio(f"bn3 10 min -b {b}, cached", f"bn3 10 min -b {b}, plain", "wall_s"),
            "cached wall s / plain wall s (at most 1: not slower)",
          )
        )
      if args.baseline:
        for case, key, figure in (
          (f"3 s -b {b}, cached", "wall_s", "wall"),
          (f"3 s -b {b}, cached", "cpu_s", "CPU"),
          (f"3 s -b {b}, cached", "anon_mb", "Pss_Anon"),
          (f"3 s -b {b}, cold (build)", "wall_s", "wall"),
          (f"3 s -b {b}, cold (build)", "cpu_s", "CPU"),
          (f"3 s -b {b}, cold (build)", "anon_mb", "Pss_Anon"),
          (f"10 min -b {b}, cached", "wall_s", "wall"),
        ):
          if "10 min" in case and args.skip_long:
            continue
          rows.append(
            (
              f"base / bn3 {case.replace(', cached', '').replace(', cold (build)', ' cold')}",
              figure,
              ratio(f"base {case}", f"bn3 {case}", key),
              "base / this build (above 1: this build is less)",
            )
          )
        rows.append(
          (
            f"base / bn3 {CONCURRENT} x 3 s -b {b}",
            "PSS",
            ratio(f"{CONCURRENT} x base 3 s -b {b}, cached", f"{CONCURRENT} x bn3 3 s -b {b}, cached", "pss_mb"),
            "peak summed PSS, base / this build",
          )
        )
    if not args.skip_long:
      for b in batches[1:]:
        rows.append(
          (
            f"bn3 10 min cached -b {batches[0]} / -b {b}",
            "wall",
            ratio(f"bn3 10 min -b {batches[0]}, cached", f"bn3 10 min -b {b}, cached", "wall_s"),
            f"wall at -b {batches[0]} / at -b {b} (the speed-up of -b {b})",
          )
        )
    print(f"\n{'ratio':<34} {'figure':<9} {'median [range]':<24} what it divides")
    for tag, figure, values, what in rows:
      print(f"{tag:<34} {figure:<9} {spread(values, 3):<24} {what}")

    # A copy just made and a warm one write the same bytes. The plain load
    # always pre-packs; the copy does at -b 1 only where pre-packing moves
    # the model's outputs by more than 1e-5, so there the plain load's last
    # digit may differ (its distance from birdnet is below).
    print("\nResult files of the last round, cold / cached (and plain):")
    for b in batches:
      for job, tags in (
        ("3 s", (f"cold-cached-b{b}", f"cached-b{b}", f"plain-b{b}")),
        ("10 min", (f"long-cached-b{b}", f"long-cached-b{b}", f"long-plain-b{b}")),
      ):
        if job == "10 min" and args.skip_long:
          continue
        cold, cached, plain = (written(out / tag) for tag in tags)
        same = cold == cached and cold
        print(
          f"  bn3 {job} -b {b}: {'the same bytes' if same else 'DIFFERENT'} ({len(cold)} files); "
          f"plain {'the same' if plain == cached else 'other'} bytes"
        )

    if not args.skip_birdnet:
      # Every way bn3 loads the model, at every batch size, against birdnet
      # at its defaults (ONNX Runtime's, pre-packing on), on the 3-s recording.
      onnx_folder = files["apps"]["plain"] / "acoustic-models" / "v3.0" / "onnx"
      theirs = birdnet_scores(
        str(next(onnx_folder.glob("model-fp32-*.onnx"))), str(onnx_folder / "labels" / "en_us.txt"), short[0]
      )
      print("\nAgainst birdnet 1.3.1 (3 s, its defaults; result files give 4 decimals):")
      for b in batches:
        for tag in (f"plain-b{b}", f"cold-cached-b{b}", f"cached-b{b}"):
          print(f"  bn3 -b {b} {tag.split('-b')[0]}: {parity_line(bn3_scores(out / tag), theirs)}")

    if 1 in batches:
      median = {name: {k: statistics.median(r[k] for r in rs) for k in rs[0]} for name, rs in runs.items()}
      print("\nAt -b 1, medians against limits:")
      if not args.skip_birdnet:
        print(
          f"  birdnet / bn3 cached wall, 3 s: "
          f"{statistics.median(ratio('birdnet 3 s', 'bn3 3 s -b 1, cached', 'wall_s')):.1f} (at least 20)"
        )
      print(f"  bn3 3 s cached peak Pss_Anon: {median['bn3 3 s -b 1, cached']['anon_mb']:.0f} MB (at most 100)")
      print(
        f"  {CONCURRENT} x bn3 3 s cached peak PSS: "
        f"{median[f'{CONCURRENT} x bn3 3 s -b 1, cached']['pss_mb']:.0f} MB (at most 700)"
      )
  finally:
    if not args.keep:
      shutil.rmtree(work, ignore_errors=True)
  return 0


if __name__ == "__main__":
  sys.exit(main())
