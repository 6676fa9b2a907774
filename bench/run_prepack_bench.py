#!/usr/bin/env python3
"""What pre-packed weights cost at a start and give at -b 16: prints figures, asserts nothing.

  .venv/test/bin/python bench/run_prepack_bench.py [--build build/release] [--work DIR]
      [--repeats 3] [--workers 1,8] [--keep]

Needs bench_acoustic from a build (cmake --build --preset release --target
bench_acoustic). Generates the model of the published size
(bench/make_large_model.py, 541.6 MB) and the conv-heavy small one
(tests/model_library/make_models.py --cost realistic), then:

- Starts. Two optimised copies of the large model, as the model cache makes
  them (bench_acoustic save): "copy", and "packed copy", which also holds the
  weights pre-packed (ONNX Runtime's session.save_external_prepacked_constant_initializers).
  Each case loads a copy in a process of its own and scores one batch of 16
  windows of noise: the session's creation (wall s), the anonymous memory it
  added (MB; what no other process shares) and its page faults (a packing
  that runs fills fresh pages, whatever it keeps), then the first batch
  (wall s). Cases: the copy read as it is
  (what -b 1 loads), pre-packed at load (what -b 16 loads), the packed copy
  pre-packed and as it is, and the copy pre-packed with malloc on huge pages
  (GLIBC_TUNABLES=glibc.malloc.hugetlb=1), which shows how much of packing's
  time is page faults. The scores of each pair that must agree are compared
  to the bit.
- Throughput at -b 16 (bench_acoustic bare, one session without a pool, W
  threads calling it, 4 batches per thread) with and without pre-packing, on
  both models.

One warm-up round runs every case once and is not counted; each counted
round runs every case once more in the same order, so rivals alternate.
Figures are medians over the counted rounds with [min - max]; each ratio is
taken within a round, then summarised the same way, and says what it divides
by what. Generated files (about 3 GB) are removed at the end unless --keep.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
from figures import spread  # noqa: E402
from run_acoustic_bench import write_recording  # noqa: E402

MAKE_LARGE = ROOT / "bench" / "make_large_model.py"
MAKE_MODELS = ROOT / "tests" / "model_library" / "make_models.py"
HUGE_PAGES = {"GLIBC_TUNABLES": "glibc.malloc.hugetlb=1"}


def run_json(command: list[str], env: dict) -> dict:
  done = subprocess.run(command, env=env, capture_output=True, text=True, check=True)
  return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> int:
  parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
  parser.add_argument("--build", type=pathlib.Path, default=ROOT / "build" / "release")
  parser.add_argument("--work", type=pathlib.Path, help="keep generated files here (with --keep)")
  parser.add_argument("--repeats", type=int, default=3, help="counted rounds after the warm-up (at least 3)")
  parser.add_argument("--workers", default="1,8", help="threads calling the session in the throughput cases")
  parser.add_argument("--keep", action="store_true")
  args = parser.parse_args()
  if args.repeats < 3:
    parser.error("--repeats must be at least 3")
  tool = args.build.resolve() / "bench" / "bench_acoustic"
  if not tool.exists():
    parser.error(f"{tool} is missing: build the bench_acoustic target first")
  workers = [int(w) for w in args.workers.split(",")]
  work = args.work or pathlib.Path(tempfile.mkdtemp(prefix="prepack-bench-"))
  work.mkdir(parents=True, exist_ok=True)
  env = dict(os.environ, ORT_DISABLE_TELEMETRY="1")
  try:
    large, real = work / "large", work / "realistic"
    subprocess.run([sys.executable, str(MAKE_LARGE), str(large)], check=True, capture_output=True)
    subprocess.run(
      [sys.executable, str(MAKE_MODELS), "acoustic", str(real), "--labels", "11560", "--cost", "realistic"],
      check=True,
      capture_output=True,
    )
    recording = work / "job.wav"
    write_recording(recording, 48000, 3 * 16 * 4, 1, 1)  # 64 windows: 4 batches of 16, given once per thread
    copies = {"copy": work / "copy", "packed copy": work / "packed"}
    for name, folder in copies.items():
      extra = ["--packed"] if name == "packed copy" else []
      subprocess.run(
        [str(tool), "save", "--model", str(large / "model.onnx"), "--out", str(folder), *extra],
        env=env,
        check=True,
        capture_output=True,
      )
    sizes = {name: (folder / "weights.bin").stat().st_size / 1e6 for name, folder in copies.items()}

    def start(copy: str, prepack: bool, extra_env: dict | None = None) -> tuple[list[str], dict]:
      graph = copies[copy] / "model.onnx"
      name = f"{copy}, {'pre-packed' if prepack else 'as it is'}{', huge pages' if extra_env else ''}"
      scores = work / (name.replace(" ", "_").replace(",", "") + ".bin")
      command = [str(tool), "start", "--model", str(graph), "--batch", "16", "--scores", str(scores)]
      return [*command, *([] if prepack else ["--no-prepack"])], dict(env, **(extra_env or {}))

    cases: dict[str, tuple[list[str], dict]] = {}
    for copy, prepack, extra in (
      ("copy", False, None),
      ("copy", True, None),
      ("packed copy", True, None),
      ("packed copy", False, None),
      ("copy", True, HUGE_PAGES),
    ):
      command, case_env = start(copy, prepack, extra)
      cases[f"start: {copy}, {'pre-packed' if prepack else 'as it is'}{', huge pages' if extra else ''}"] = (
        command,
        case_env,
      )
    for label, model in (("large", large), ("realistic", real)):
      for w in workers:
        for prepack in (True, False):
          command = [str(tool), "bare", "--model", str(model / "model.onnx"), "--workers", str(w), "--batch", "16"]
          cases[f"-b 16 {label} W={w}, {'pre-packed' if prepack else 'as it is'}"] = (
            [*command, *([] if prepack else ["--no-prepack"]), *[str(recording)] * w],
            env,
          )

    runs: dict[str, list[dict]] = {name: [] for name in cases}
    for round_ in range(args.repeats + 1):
      print("  warm-up ..." if round_ == 0 else f"  round {round_}/{args.repeats} ...", flush=True)
      for name, (command, case_env) in cases.items():
        result = run_json(command, case_env)
        if round_:
          runs[name].append(result)

    print(f"Weights file of the copy: {sizes['copy']:.1f} MB; of the packed copy: {sizes['packed copy']:.1f} MB")
    print(f"{'case':44} {'load s':>22} {'load anon MB':>22} {'load faults':>26} {'first batch s':>22}")
    for name, results in runs.items():
      if name.startswith("start"):
        print(
          f"{name[len('start: ') :]:44} {spread([r['load_s'] for r in results]):>22} "
          f"{spread([r['load_anon_mb'] for r in results], 1):>22} "
          f"{spread([r['load_faults'] for r in results], 0):>26} {spread([r['run_s'] for r in results]):>22}"
        )
    print(f"\n{'case':52} {'windows/s':>22}")
    for name, results in runs.items():
      if name.startswith("-b"):
        print(f"{name:52} {spread([r['windows'] / r['wall_s'] for r in results], 1):>22}")

    def ratio(numerator: str, denominator: str, key) -> str:
      return spread([key(a) / key(b) for a, b in zip(runs[numerator], runs[denominator])])

    print(f"\n{'ratio':60} {'median [range]':>22}   what it divides")
    load = lambda r: r["load_s"]  # noqa: E731
    anon = lambda r: r["load_anon_mb"]  # noqa: E731
    pairs = (
      (
        "start: packed copy, pre-packed",
        "start: copy, pre-packed",
        load,
        "load s, packed copy / copy, both pre-packed",
      ),
      ("start: packed copy, pre-packed", "start: copy, pre-packed", anon, "load anon MB, the same"),
      ("start: copy, pre-packed, huge pages", "start: copy, pre-packed", load, "load s, huge pages / 4 kB pages"),
    )
    for numerator, denominator, key, what in pairs:
      print(f"{numerator + ' / ' + denominator.split(': ')[1]:60} {ratio(numerator, denominator, key):>22}   {what}")
    rate = lambda r: r["windows"] / r["wall_s"]  # noqa: E731
    for label in ("large", "realistic"):
      for w in workers:
        base = f"-b 16 {label} W={w}"
        print(
          f"{base + ' pre-packed / as it is':60} "
          f"{ratio(base + ', pre-packed', base + ', as it is', rate):>22}   windows/s, pre-packed / as it is"
        )

    print("\nScores of one batch of 16, to the bit:")
    bits = {p.name: p.read_bytes() for p in work.glob("*.bin") if p.parent == work}
    for a, b in (
      ("packed_copy_pre-packed.bin", "copy_pre-packed.bin"),
      ("packed_copy_as_it_is.bin", "copy_as_it_is.bin"),
      ("copy_pre-packed_huge_pages.bin", "copy_pre-packed.bin"),
    ):
      print(f"  {a} against {b}: {'the same' if bits.get(a) == bits.get(b) else 'OTHER BYTES'}")
  finally:
    if not args.keep:
      shutil.rmtree(work, ignore_errors=True)
  return 0


if __name__ == "__main__":
  sys.exit(main())
