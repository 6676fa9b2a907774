"""bn3-cluster against a real one-node Slurm cluster: a planned array gives
the same result files as one bn3 run, and a cancelled task is found by
`check` and finished by a second plan and array."""

from __future__ import annotations

import pathlib
import subprocess
import tempfile
import time

import pytest
import soundfile as sf
from support import BN3, BN3_CLUSTER
from support import app_data as app
from support.slurm_node import SlurmNode, SlurmNotStarted

CLUSTER = BN3_CLUSTER
OPTIONS = ["--min_conf", "0.2", "--overlap", "1"]
# The folder name tries the batch script's quoting.
ODD = "it's a $(touch injected) folder"
# a/dawn.wav and b/dawn.flac share it: the one that ends last owns it.
SHARED = "dawn.BirdNET.results.csv"


def make_recordings(folder: pathlib.Path) -> list[pathlib.Path]:
  """30 short recordings of different lengths; a/dawn.wav and b/dawn.flac
  share a result name."""
  names = ["a/dawn.wav", "b/dawn.flac", f"{ODD}/odd.wav"]
  names += [f"{'cdef'[i % 4]}/rec{i:02d}.wav" for i in range(27)]
  paths = []
  for i, name in enumerate(names):
    path = folder / name
    path.parent.mkdir(parents=True, exist_ok=True)
    rate = 32000 if i % 2 else 22050
    seconds = 3.0 + (i * 7) % 10
    samples = app.tone(rate, seconds, 900.0 + 150 * i, seed=i)
    sf.write(path, samples, rate, format="FLAC" if name.endswith(".flac") else "WAV", subtype="PCM_16")
    paths.append(path)
  return paths


@pytest.fixture(scope="module")
def work():
  for program in (BN3, CLUSTER):
    assert program.exists(), f"{program} is not built"
  with tempfile.TemporaryDirectory(prefix="bn3-cluster-test-") as tmp:
    root = pathlib.Path(tmp)
    root.chmod(0o755)
    app.make_models(root / "app_data")
    make_recordings(root / "rec")
    try:
      node = SlurmNode(root / "slurm")
      with node:
        yield root, node
    except SlurmNotStarted as error:
      pytest.fail(f"the test's Slurm cluster did not start: {error}", pytrace=False)


def run(argv: list, root: pathlib.Path, node: SlurmNode, app_data: pathlib.Path | None = None):
  env = dict(node.env, BIRDNET_APP_DATA=str(app_data or root / "app_data"))
  return subprocess.run([str(a) for a in argv], cwd=root, env=env, capture_output=True, text=True, timeout=600)


def submit(root: pathlib.Path, node: SlurmNode, out: str, bn3: pathlib.Path = BN3) -> str:
  done = run(
    [CLUSTER, "sbatch", "-o", out, "--cpus_per_task", "1", "--bn3", bn3, "--submit", "--", *OPTIONS], root, node
  )
  assert done.returncode == 0, done.stderr
  last = done.stdout.splitlines()[-1]
  assert last.startswith("Submitted job "), done.stdout
  job = last.split()[2]
  node.jobs.append(job)
  return job


def results(folder: pathlib.Path) -> dict[str, bytes]:
  return {p.name: p.read_bytes() for p in folder.glob("*.BirdNET.results.csv")}


def reference(root: pathlib.Path, node: SlurmNode) -> dict[str, bytes]:
  """The same job on one machine. Which of the two dawn recordings ends last,
  and so owns their shared result, is not fixed even with one worker: two
  reader threads decode recordings side by side."""
  if not (root / "ref").exists():
    done = run([BN3, "rec", "-o", "ref", "-t", "1", *OPTIONS], root, node)
    assert done.returncode == 0, done.stderr
  return results(root / "ref")


def dawn_results(root: pathlib.Path, node: SlurmNode) -> list[bytes]:
  """The shared result as each of the two dawn recordings alone makes it."""
  made = []
  for name in ("a/dawn.wav", "b/dawn.flac"):
    out = root / ("alone_" + name.replace("/", "_"))
    done = run([BN3, str(root / "rec" / name), "-o", out, "-t", "1", *OPTIONS], root, node)
    assert done.returncode == 0, done.stderr
    made.append((out / SHARED).read_bytes())
  return made


def test_an_array_gives_the_results_of_one_bn3_run(work) -> None:
  root, node = work
  empty_cache = run([CLUSTER, "plan", "rec", "-o", "probe", "--tasks", "3"], root, node, root / "no_models")
  assert empty_cache.returncode == 0, empty_cache.stderr
  assert f"Model files not yet cached in {root / 'no_models'}:" in empty_cache.stdout.splitlines()

  planned = run([CLUSTER, "plan", "rec", "-o", "out", "--tasks", "3"], root, node)
  assert planned.returncode == 0, planned.stderr
  lines = planned.stdout.splitlines()
  assert lines[0] == "Found 30 files to analyze"
  assert lines[4] == "Planned 30 files in 3 lists in out/.cluster"
  assert lines[5] == f"Model files cached in {root / 'app_data'}: the tasks load them without downloading"
  lists = [(root / "out/.cluster" / f"list_{k}").read_text().splitlines() for k in range(3)]
  assert sorted(sum(lists, [])) == sorted(str(p) for p in (root / "rec").rglob("*.*") if p.is_file())
  assert any(str(root / "rec/a/dawn.wav") in names and str(root / "rec/b/dawn.flac") in names for names in lists)

  job = submit(root, node, "out")
  node.wait_until_ended(job)

  assert run([CLUSTER, "check", "-o", "out"], root, node).returncode == 0
  ours, ref = results(root / "out"), reference(root, node)
  assert ours.keys() == ref.keys()
  assert {k: v for k, v in ours.items() if k != SHARED} == {k: v for k, v in ref.items() if k != SHARED}
  assert ours[SHARED] in dawn_results(root, node)
  assert not (root / "injected").exists()
  logs = sorted((root / "out/.cluster/logs").iterdir())
  assert [p.name for p in logs] == ["task_0.out", "task_1.out", "task_2.out"]


SLOW_TASK_1 = """#!/bin/bash
# Array task 1 runs bn3 one recording at a time with a pause after each, so
# that the test can cancel it part-way; the other tasks run bn3 as it is.
bn3={bn3}
if [ "$SLURM_ARRAY_TASK_ID" != 1 ]; then exec "$bn3" "$@"; fi
[ "$1" = --file_list ] || exit 9
list=$2
shift 2
while IFS= read -r line; do
  printf '%s\\n' "$line" > {one}
  "$bn3" --file_list {one} "$@" || exit
  sleep 1
done < "$list"
"""


def test_check_finds_a_cancelled_task_and_a_second_plan_finishes_it(work) -> None:
  root, node = work
  slow = root / "slow_bn3.sh"
  slow.write_text(SLOW_TASK_1.format(bn3=BN3, one=root / "one_recording.txt"))
  slow.chmod(0o755)
  assert run([CLUSTER, "plan", "rec", "-o", "out2", "--tasks", "3"], root, node).returncode == 0
  task_1 = (root / "out2/.cluster/list_1").read_text().splitlines()
  assert len(task_1) >= 3

  job = submit(root, node, "out2", bn3=slow)
  result_of = {p: root / "out2" / (pathlib.Path(p).stem + ".BirdNET.results.csv") for p in task_1}
  end = time.monotonic() + 120
  while not any(r.exists() for r in result_of.values()):
    assert time.monotonic() < end, "task 1 wrote no result in 120 s\n" + node.logs()
    time.sleep(0.1)
  cancel = subprocess.run(["scancel", f"{job}_1"], env=node.env, capture_output=True, text=True)
  assert cancel.returncode == 0, cancel.stderr
  node.wait_until_ended(job)

  unfinished = [p for p in task_1 if not result_of[p].exists()]
  assert unfinished, "task 1 finished before it was cancelled"
  checked = run([CLUSTER, "check", "-o", "out2"], root, node)
  assert checked.returncode == 1
  assert checked.stdout.splitlines() == [f"No result (list_1): {p}" for p in unfinished] + [
    f"{len(unfinished)} of 30 planned files have no result; bn3-cluster plan again covers them"
  ]

  again = run([CLUSTER, "plan", "rec", "-o", "out2", "--tasks", "3"], root, node)
  assert again.returncode == 0, again.stderr
  assert again.stdout.splitlines()[:2] == [
    "Found 30 files to analyze",
    f"Skipping {30 - len(unfinished)} already analysed",
  ]
  replanned = sum(((root / "out2/.cluster" / f"list_{k}").read_text().splitlines() for k in range(3)), [])
  assert sorted(replanned) == sorted(unfinished)

  node.wait_until_ended(submit(root, node, "out2"))
  done = run([CLUSTER, "check", "-o", "out2"], root, node)
  assert (done.returncode, done.stdout) == (0, f"All {len(unfinished)} planned files have a result\n")
  # Task 1 ran one recording per bn3 run, so only the shared dawn result may
  # differ from the single run; every other file is the same to the byte.
  ours, ref = results(root / "out2"), reference(root, node)
  assert ours.keys() == ref.keys()
  assert {k for k in ref if ours[k] != ref[k]} <= {SHARED}
