"""A recording's result bytes depend on the recording, its options and the
CPU kind alone: not on -t, the cores the process may use, or which other
recordings share the job (alone, in a folder of 50 others, in a file list,
in a cluster task, resumed). Each run below changes several of those at once; every one must
write the target's result byte for byte as the first does, at each batch
size, for a model of one matrix product and one with a convolution stack
(whose kernels once rounded by thread count and batch position)."""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess

import pytest
import soundfile as sf
from support import BN3, BN3_CLUSTER
from support import app_data as app

TARGET = "target.wav"
RESULT = "target.BirdNET.results.csv"
N_OTHERS = 50

# (name, -t, cores to pin to or None for all, what the job holds)
RUNS = [
  ("alone, -t 1, one core", 1, 1, "alone"),
  ("alone, -t 2, two cores", 2, 2, "alone"),
  ("alone, -t 15, all cores", 15, None, "alone"),
  ("in a folder of 50 others, -t 4", 4, None, "folder"),
  ("in a file list, -t 2, two cores", 2, 2, "file_list"),
  ("in a cluster task of the folder, -t 2", 2, None, "cluster"),
  ("resumed in the folder, -t 4, one core", 4, 1, "resumed"),
]


@pytest.fixture(scope="module", params=["small", "realistic"])
def job(request, tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
  root = tmp_path_factory.mktemp(f"determinism_{request.param}")
  app.make_models(root / "app_data", cost=request.param)
  (root / "alone").mkdir()
  (root / "folder").mkdir()
  # Long enough for several batches of 16 and a short last one.
  sf.write(root / "alone" / TARGET, app.tone(22050, 62, 2500.0, seed=7), 22050, subtype="PCM_16")
  shutil.copy(root / "alone" / TARGET, root / "folder" / TARGET)
  for i in range(N_OTHERS):
    seconds = 1.5 + (i % 7) * 2.2  # so the others' windows would shift any shared batch
    sf.write(root / "folder" / f"other{i:02}.wav", app.tone(16000, seconds, 800.0 + 60 * i, seed=i), 16000)
  others = sorted((root / "folder").glob("other*.wav"))
  (root / "list.txt").write_text("\n".join(map(str, [*others[:20:3], root / "folder" / TARGET, *others[30:]])) + "\n")
  return root


def bn3(job: pathlib.Path, args: list[str], cores: int | None) -> None:
  env = dict(os.environ, BIRDNET_APP_DATA=str(job / "app_data"))
  allowed = sorted(os.sched_getaffinity(0))
  pin = ["taskset", "-c", ",".join(map(str, allowed[:cores]))] if cores else []
  done = subprocess.run([*pin, str(BN3), *args], env=env, capture_output=True, text=True, timeout=600)
  assert done.returncode == 0, done.stdout + done.stderr


def target_bytes(job: pathlib.Path, batch: int, threads: int, cores: int | None, holds: str) -> bytes:
  out = job / "out" / f"b{batch}_t{threads}_c{cores}_{holds}"
  shutil.rmtree(out, ignore_errors=True)
  common = ["-o", str(out), "-t", str(threads), "-b", str(batch), "--min_conf", "0.01"]
  if holds == "alone":
    bn3(job, [str(job / "alone"), *common], cores)
  elif holds == "folder":
    bn3(job, [str(job / "folder"), *common], cores)
  elif holds == "file_list":
    bn3(job, ["--file_list", str(job / "list.txt"), *common], cores)
  elif holds == "cluster":
    # The folder planned over 3 tasks, each run as Slurm would run its part
    # of the array: the target's task holds a third of the others.
    env = dict(os.environ, BIRDNET_APP_DATA=str(job / "app_data"))
    cluster = [str(BN3_CLUSTER), "plan", str(job / "folder"), "-o", str(out), "--tasks", "3"]
    subprocess.run(cluster, env=env, check=True, capture_output=True, timeout=60)
    script = ["sbatch", "-o", str(out), "--cpus_per_task", str(threads), "--bn3", str(BN3), "--", *common[4:]]
    subprocess.run([str(BN3_CLUSTER), *script], env=env, check=True, capture_output=True, timeout=60)
    for task in range(3):
      done = subprocess.run(
        ["bash", str(out / ".cluster" / "bn3-array.sh")],
        env=dict(env, SLURM_ARRAY_TASK_ID=str(task)),
        capture_output=True,
        timeout=600,
      )
      assert done.returncode == 0, done.stderr
  else:
    # A job cut short: half of the others done, the target not; the rerun
    # skips what has a result and analyses the rest.
    bn3(job, [str(job / "folder"), *common], cores)
    (out / RESULT).unlink()
    for done in sorted(out.glob("other*.csv"))[::2]:
      done.unlink()
    bn3(job, [str(job / "folder"), *common, "--skip_existing_results"], cores)
  return (out / RESULT).read_bytes()


@pytest.mark.parametrize("batch", [1, 4, 16])
def test_a_recordings_bytes_depend_on_nothing_but_the_recording(job: pathlib.Path, batch: int) -> None:
  first = None
  for name, threads, cores, holds in RUNS:
    if cores and cores > len(os.sched_getaffinity(0)):
      continue
    got = target_bytes(job, batch, threads, cores, holds)
    assert got.count(b"\r\n") > 10, "the target has rows enough to differ"
    if first is None:
      first = got
    assert got == first, f"-b {batch}: {name} wrote other bytes than {RUNS[0][0]}"
