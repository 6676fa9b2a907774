#!/usr/bin/env python3
"""Benchmark of our STFT kernel against ONNX Runtime's: prints figures, asserts nothing.

  .venv/test/bin/python bench/run_stft_bench.py [--build build/release] [--repeats 3] [--skip-load]
      [--baseline OTHER_BUILD]

Needs bench_stft from a release build (cmake --preset release &&
cmake --build --preset release --target bench_stft). Every case runs in
processes of its own, ours and ONNX Runtime's in turn, each process with one
untimed warm-up run; the figure of one process is the median of its timed
runs, and the table gives the median and range over the repeats.

- STFT alone: one STFT node (Hann window, hop = frame / 2), batch 16 x 96000
  samples, one thread, per frame size;
- realistic model: an STFT of frame 640 and hop 320 in front of the realistic
  benchmark model's convolution stack, batch 16, end to end;
- convolution stack: the same model and batch, one thread, with ONNX
  Runtime's per-node profile: the time of every node but the STFT per batch
  (warm-up included), with each STFT kernel. Our operator tells ONNX Runtime
  its output's rank and bins, so the layout optimisations after it (NCHWc
  convolutions) apply as they do after ONNX Runtime's own;
- load: that model with a 540 MB initializer (the published model's size):
  load time and peak resident memory of the whole process.

With --baseline, the kernel of another build (say, of an earlier commit)
runs too, in turn with the other two, in the first two tables: "base / ours"
is its time divided by this build's kernel's time (above 1: this build's
kernel is faster).
"""

from __future__ import annotations

import argparse
import json
import pathlib
import statistics
import subprocess
import sys
import tempfile

from figures import median_ratio, spread

ROOT = pathlib.Path(__file__).resolve().parents[1]
MAKE = ROOT / "tests" / "model_library" / "make_stft_models.py"
FRAMES = (256, 400, 512, 640, 1024, 2048)
PADDING_MB = 540


def tool_run(tool: pathlib.Path, args: list[str]) -> dict:
  out = subprocess.run([str(tool), *args], check=True, capture_output=True, text=True).stdout
  return json.loads(out)


def paired(
  tool: pathlib.Path, args: list[str], repeats: int, pick, baseline: pathlib.Path | None = None
) -> dict[str, list[float]]:
  """Runs ours and ORT's (and the baseline build's kernel) in turn, `repeats`
  times each; `pick` takes a process's figure."""
  rivals = [("ours", tool, "ours"), ("ort", tool, "ort")]
  if baseline:
    rivals.insert(1, ("base", baseline, "ours"))
  figures: dict[str, list[float]] = {name: [] for name, _, _ in rivals}
  for _ in range(repeats):
    for name, program, kernel in rivals:
      figures[name].append(pick(tool_run(program, [*args, "--kernel", kernel])))
  return figures


def baseline_columns(f: dict[str, list[float]], digits: int) -> str:
  """The baseline's time and its ratio to ours, when there is a baseline."""
  if "base" not in f:
    return ""
  ratio = median_ratio(f["base"], f["ours"])
  return f"  {spread(f['base'], digits=digits):>22}  {ratio:6.2f}x"


def median_run(result: dict) -> float:
  return statistics.median(result["run_s"])


def main() -> int:
  parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
  parser.add_argument("--build", type=pathlib.Path, default=ROOT / "build" / "release")
  parser.add_argument("--repeats", type=int, default=3)
  parser.add_argument("--skip-load", action="store_true", help="leave out the 540 MB load case")
  parser.add_argument("--baseline", type=pathlib.Path, help="another release build whose kernel runs too")
  args = parser.parse_args()
  tool = args.build / "bench" / "bench_stft"
  baseline = args.baseline / "bench" / "bench_stft" if args.baseline else None
  for program in (tool, baseline):
    if program and not program.exists():
      print(f"missing {program}: cmake --preset release && cmake --build --preset release --target bench_stft")
      return 1
  extra_heading = f"  {'base s':>22}  base / ours" if baseline else ""
  repeats = max(3, args.repeats)

  rows = []
  with tempfile.TemporaryDirectory(prefix="korvel-stft-bench-") as tmp:
    work = pathlib.Path(tmp)
    print(f"STFT alone: batch 16 x 96000, 1 thread; seconds per batch, median [range] of {repeats} processes")
    print(f"{'frame':>6} {'hop':>5}  {'ours s':>22}  {'ORT s':>22}  ORT / ours{extra_heading}")
    for frame in FRAMES:
      hop = frame // 2
      model = work / f"stft_{frame}.onnx"
      subprocess.run(
        [sys.executable, str(MAKE), "single", str(model), "--frame", str(frame), "--hop", str(hop)], check=True
      )
      f = paired(tool, ["run", "--model", str(model), "--batch", "16", "--threads", "1"], repeats, median_run, baseline)
      ratio = median_ratio(f["ort"], f["ours"])
      print(
        f"{frame:>6} {hop:>5}  {spread(f['ours'], digits=4):>22}  {spread(f['ort'], digits=4):>22}  {ratio:6.1f}x"
        f"    {baseline_columns(f, 4)}"
      )
      rows.append((f"STFT {frame}/{hop}", ratio))

    realistic = work / "realistic"
    subprocess.run(
      [sys.executable, str(MAKE), "realistic", str(realistic), "--frame", "640", "--hop", "320"], check=True
    )
    print("\nRealistic model (STFT 640/320 + convolution stack), batch 16, end to end; seconds per batch")
    print(f"{'threads':>7}  {'ours s':>22}  {'ORT s':>22}  ORT / ours{extra_heading}")
    for threads in (1, 2):
      f = paired(
        tool,
        ["run", "--model", str(realistic / "model.onnx"), "--batch", "16", "--threads", str(threads)],
        repeats,
        median_run,
        baseline,
      )
      ratio = median_ratio(f["ort"], f["ours"])
      print(f"{threads:>7}  {spread(f['ours']):>22}  {spread(f['ort']):>22}  {ratio:6.2f}x   {baseline_columns(f, 3)}")
      rows.append((f"realistic 640/320, {threads} thread(s)", ratio))

    print("\nConvolution stack of that model (every node but the STFT), batch 16, 1 thread, from ONNX Runtime's")
    print("profile: seconds per batch; the node kinds that ran, with their share of that time")
    stack: dict[str, list[float]] = {"ours": [], "ort": []}
    kinds: dict[str, dict[str, float]] = {"ours": {}, "ort": {}}
    for r in range(repeats):
      for kernel in ("ours", "ort"):
        result = tool_run(
          tool,
          [
            "run",
            "--model",
            str(realistic / "model.onnx"),
            "--batch",
            "16",
            "--threads",
            "1",
            "--kernel",
            kernel,
            "--profile",
            str(work / f"profile_{kernel}_{r}"),
          ],
        )
        events = [
          e
          for e in json.loads(pathlib.Path(result["profile"]).read_text())
          if e.get("cat") == "Node" and e.get("name", "").endswith("_kernel_time")
        ]
        batches = sum(1 for e in events if e["args"].get("op_name") == "STFT")
        rest = [e for e in events if e["args"].get("op_name") != "STFT"]
        stack[kernel].append(sum(e["dur"] for e in rest) / 1e6 / batches)
        for e in rest:
          kinds[kernel][e["args"]["op_name"]] = kinds[kernel].get(e["args"]["op_name"], 0) + e["dur"]
    ratio = statistics.median(stack["ort"]) / statistics.median(stack["ours"])
    print(f"{'':>7}  {'ours s':>22}  {'ORT s':>22}  ORT / ours")
    print(f"{'stack':>7}  {spread(stack['ours']):>22}  {spread(stack['ort']):>22}  {ratio:6.2f}x")
    rows.append(("convolution stack, 1 thread", ratio))
    for kernel in ("ours", "ort"):
      total = sum(kinds[kernel].values())
      shares = sorted(kinds[kernel].items(), key=lambda kv: -kv[1])
      print(f"  with {kernel:<4} STFT: " + ", ".join(f"{k} {100 * v / total:.0f}%" for k, v in shares))

    if not args.skip_load:
      big = work / "big"
      subprocess.run(
        [
          sys.executable,
          str(MAKE),
          "realistic",
          str(big),
          "--frame",
          "640",
          "--hop",
          "320",
          "--padding-mb",
          str(PADDING_MB),
        ],
        check=True,
      )
      size_mb = (big / "model.onnx").stat().st_size / 2**20
      results: dict[str, list[dict]] = {"ours": [], "ort": []}
      for _ in range(repeats):
        for kernel in ("ours", "ort"):
          results[kernel].append(tool_run(tool, ["load", "--model", str(big / "model.onnx"), "--kernel", kernel]))
      load = {k: [r["load_s"] for r in v] for k, v in results.items()}
      rss = {k: [r["peak_rss"] / 2**20 for r in v] for k, v in results.items()}
      print(f"\nLoad of a {size_mb:.0f} MB model, {repeats} processes each: median [range]")
      print(f"{'':>12}  {'ours':>22}  {'ORT':>22}  ours / ORT")
      print(
        f"{'load s':>12}  {spread(load['ours']):>22}  {spread(load['ort']):>22}  "
        f"{median_ratio(load['ours'], load['ort']):6.3f}"
      )
      print(
        f"{'peak RSS MB':>12}  {spread(rss['ours'], digits=0):>22}  {spread(rss['ort'], digits=0):>22}  "
        f"{statistics.median(rss['ours']) / statistics.median(rss['ort']):6.3f}"
      )

  print("\nSummary (speed-ups: time with ONNX Runtime's STFT / time with ours)")
  for name, ratio in rows:
    print(f"  {name:<36} {ratio:6.2f}x")
  return 0


if __name__ == "__main__":
  sys.exit(main())
