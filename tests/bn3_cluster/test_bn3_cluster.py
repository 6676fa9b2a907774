"""bn3-cluster against a real Slurm cluster of two nodes on this machine
(support/slurm_node.py), started once for all these tests: an array of four
tasks runs on both nodes and gives the result files of one bn3 run, a
cancelled task is found by `check` and finished by a second plan and array,
two tasks that start together on both nodes with an empty model cache make
the model's optimised copy once, a task whose list is a FIFO fails at once,
and stopping a cluster ends every process of it, running jobs included."""

from __future__ import annotations

import os
import pathlib
import shlex
import shutil
import subprocess
import tempfile
import time

import pytest
import soundfile as sf
from support import BN3, BN3_CLUSTER, BUILD
from support import app_data as app
from support.slurm_node import SlurmCluster, SlurmNotStarted

CLUSTER = BN3_CLUSTER
NODES = ("n1", "n2")
# Logs each rename with the new name (tests/support/sync_probe.c).
PROBE = BUILD / "tests" / "libkorvel_sync_probe.so"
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


@pytest.fixture(scope="session")
def work():
  for program in (BN3, CLUSTER):
    assert program.exists(), f"{program} is not built"
  with tempfile.TemporaryDirectory(prefix="bn3-cluster-test-") as tmp:
    root = pathlib.Path(tmp)
    root.chmod(0o755)
    app.make_models(root / "app_data")
    make_recordings(root / "rec")
    try:
      cluster = SlurmCluster(root / "slurm", NODES)
      with cluster:
        yield root, cluster
    except SlurmNotStarted as error:
      pytest.fail(f"the test's Slurm cluster did not start: {error}", pytrace=False)


def run(argv: list, root: pathlib.Path, cluster: SlurmCluster, app_data: pathlib.Path | None = None):
  env = dict(cluster.env, BIRDNET_APP_DATA=str(app_data or root / "app_data"))
  return subprocess.run([str(a) for a in argv], cwd=root, env=env, capture_output=True, text=True, timeout=600)


def submit(
  root: pathlib.Path, cluster: SlurmCluster, out: str, bn3: pathlib.Path = BN3, app_data: pathlib.Path | None = None
) -> str:
  done = run(
    [CLUSTER, "sbatch", "-o", out, "--cpus_per_task", "1", "--bn3", bn3, "--submit", "--", *OPTIONS],
    root,
    cluster,
    app_data,
  )
  assert done.returncode == 0, done.stderr
  last = done.stdout.splitlines()[-1]
  assert last.startswith("Submitted job "), done.stdout
  return last.split()[2]


def results(folder: pathlib.Path) -> dict[str, bytes]:
  return {p.name: p.read_bytes() for p in folder.glob("*.BirdNET.results.csv")}


def reference(root: pathlib.Path, cluster: SlurmCluster) -> dict[str, bytes]:
  """The same job on one machine. Which of the two dawn recordings ends last,
  and so owns their shared result, is not fixed even with one worker: two
  reader threads decode recordings side by side."""
  if not (root / "ref").exists():
    done = run([BN3, "rec", "-o", "ref", "-t", "1", *OPTIONS], root, cluster)
    assert done.returncode == 0, done.stderr
  return results(root / "ref")


def dawn_results(root: pathlib.Path, cluster: SlurmCluster) -> list[bytes]:
  """The shared result as each of the two dawn recordings alone makes it."""
  made = []
  for name in ("a/dawn.wav", "b/dawn.flac"):
    out = root / ("alone_" + name.replace("/", "_"))
    done = run([BN3, str(root / "rec" / name), "-o", out, "-t", "1", *OPTIONS], root, cluster)
    assert done.returncode == 0, done.stderr
    made.append((out / SHARED).read_bytes())
  return made


def test_an_array_runs_on_both_nodes_and_gives_the_results_of_one_bn3_run(work) -> None:
  root, cluster = work
  empty_cache = run([CLUSTER, "plan", "rec", "-o", "probe", "--tasks", "3"], root, cluster, root / "no_models")
  assert empty_cache.returncode == 0, empty_cache.stderr
  assert f"Model files not yet cached in {root / 'no_models'}:" in empty_cache.stdout.splitlines()

  planned = run([CLUSTER, "plan", "rec", "-o", "out", "--tasks", "4"], root, cluster)
  assert planned.returncode == 0, planned.stderr
  lines = planned.stdout.splitlines()
  assert lines[0] == "Found 30 files to analyze"
  assert lines[5] == "Planned 30 files in 4 lists in out/.cluster"
  assert lines[6] == f"Model files cached in {root / 'app_data'}: the tasks load them without downloading"
  lists = [(root / "out/.cluster" / f"list_{k}").read_text().splitlines() for k in range(4)]
  assert sorted(sum(lists, [])) == sorted(str(p) for p in (root / "rec").rglob("*.*") if p.is_file())
  assert any(str(root / "rec/a/dawn.wav") in names and str(root / "rec/b/dawn.flac") in names for names in lists)

  job = submit(root, cluster, "out")
  cluster.wait_until_ended(job)
  # One CPU per node and one per task: two tasks at a time, one on each node.
  launched = cluster.tasks_by_node(job)
  assert all(launched[name] for name in NODES), launched
  assert sorted(sum(launched.values(), [])) == [0, 1, 2, 3], launched

  assert run([CLUSTER, "check", "-o", "out"], root, cluster).returncode == 0
  ours, ref = results(root / "out"), reference(root, cluster)
  assert ours.keys() == ref.keys()
  assert {k: v for k, v in ours.items() if k != SHARED} == {k: v for k, v in ref.items() if k != SHARED}
  assert ours[SHARED] in dawn_results(root, cluster)
  assert not (root / "injected").exists()
  logs = sorted((root / "out/.cluster/logs").iterdir())
  assert [p.name for p in logs] == ["task_0.out", "task_1.out", "task_2.out", "task_3.out"]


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
  root, cluster = work
  slow = root / "slow_bn3.sh"
  slow.write_text(SLOW_TASK_1.format(bn3=BN3, one=root / "one_recording.txt"))
  slow.chmod(0o755)
  assert run([CLUSTER, "plan", "rec", "-o", "out2", "--tasks", "4"], root, cluster).returncode == 0
  task_1 = (root / "out2/.cluster/list_1").read_text().splitlines()
  assert len(task_1) >= 3

  job = submit(root, cluster, "out2", bn3=slow)
  result_of = {p: root / "out2" / (pathlib.Path(p).stem + ".BirdNET.results.csv") for p in task_1}
  end = time.monotonic() + 120
  while not any(r.exists() for r in result_of.values()):
    assert time.monotonic() < end, "task 1 wrote no result in 120 s\n" + cluster.logs()
    time.sleep(0.1)
  cancel = subprocess.run(["scancel", f"{job}_1"], env=cluster.env, capture_output=True, text=True)
  assert cancel.returncode == 0, cancel.stderr
  cluster.wait_until_ended(job)

  unfinished = [p for p in task_1 if not result_of[p].exists()]
  assert unfinished, "task 1 finished before it was cancelled"
  checked = run([CLUSTER, "check", "-o", "out2"], root, cluster)
  assert checked.returncode == 1
  assert checked.stdout.splitlines() == [f"No result (list_1): {p}" for p in unfinished] + [
    f"{len(unfinished)} of 30 planned files have no result; bn3-cluster plan again covers them"
  ]

  again = run([CLUSTER, "plan", "rec", "-o", "out2", "--tasks", "4"], root, cluster)
  assert again.returncode == 0, again.stderr
  assert again.stdout.splitlines()[:2] == [
    "Found 30 files to analyze",
    f"Skipping {30 - len(unfinished)} already analysed",
  ]
  replanned = sum(((root / "out2/.cluster" / f"list_{k}").read_text().splitlines() for k in range(4)), [])
  assert sorted(replanned) == sorted(unfinished)

  cluster.wait_until_ended(submit(root, cluster, "out2"))
  done = run([CLUSTER, "check", "-o", "out2"], root, cluster)
  assert (done.returncode, done.stdout) == (0, f"All {len(unfinished)} planned files have a result\n")
  # Task 1 ran one recording per bn3 run, so only the shared dawn result may
  # differ from the single run; every other file is the same to the byte.
  ours, ref = results(root / "out2"), reference(root, cluster)
  assert ours.keys() == ref.keys()
  assert {k for k in ref if ours[k] != ref[k]} <= {SHARED}


BARRIER_BN3 = """#!/bin/bash
# Each task waits until both have started, one on each node, then runs bn3
# with the rename probe.
touch {barrier}/"$SLURMD_NODENAME"
for _ in $(seq 600); do
  [ "$(ls {barrier} | wc -l)" -ge 2 ] && break
  sleep 0.1
done
export LD_PRELOAD={probe} KORVEL_SYNC_LOG={log}
exec {bn3} "$@"
"""


def test_two_nodes_starting_together_on_an_empty_cache_make_the_model_copy_once(work) -> None:
  root, cluster = work
  app_data = root / "app_fresh"
  shutil.copytree(root / "app_data", app_data, ignore=shutil.ignore_patterns("korvel-cache"))
  barrier, log = root / "barrier", root / "renames.log"
  barrier.mkdir()
  wrapper = root / "barrier_bn3.sh"
  quoted = {name: shlex.quote(str(path)) for name, path in dict(barrier=barrier, probe=PROBE, log=log, bn3=BN3).items()}
  wrapper.write_text(BARRIER_BN3.format(**quoted))
  wrapper.chmod(0o755)
  assert run([CLUSTER, "plan", "rec/c", "-o", "out3", "--tasks", "2"], root, cluster, app_data).returncode == 0

  cluster.wait_until_ended(submit(root, cluster, "out3", bn3=wrapper, app_data=app_data))

  assert sorted(p.name for p in barrier.iterdir()) == list(NODES), "the tasks did not run side by side"
  assert run([CLUSTER, "check", "-o", "out3"], root, cluster, app_data).returncode == 0
  cache = app_data / "korvel-cache" / "acoustic-v3.0"
  # One CPU kind here: one entry, renamed into place by one of the tasks.
  entries = [p for p in cache.iterdir() if not p.name.startswith(".")]
  assert len(entries) == 1 and entries[0].is_dir(), entries
  renames = [line.split(" ", 2)[2] for line in log.read_text().splitlines() if line.startswith("rename ")]
  assert [p for p in renames if pathlib.Path(p).name == entries[0].name] == [str(entries[0])], renames
  for task_log in (root / "out3/.cluster/logs").iterdir():
    assert "optimised copy" not in task_log.read_text(), "a task loaded the model without the copy"
  ours, ref = results(root / "out3"), reference(root, cluster)
  assert ours == {name: ref[name] for name in ours}
  assert len(ours) == len(list((root / "rec/c").iterdir()))


def test_a_task_whose_list_is_a_fifo_fails_at_once(work) -> None:
  root, cluster = work
  assert run([CLUSTER, "plan", "rec/d", "-o", "out4", "--tasks", "2"], root, cluster).returncode == 0
  made = run([CLUSTER, "sbatch", "-o", "out4", "--cpus_per_task", "1", "--bn3", BN3], root, cluster)
  assert made.returncode == 0, made.stderr
  state = root / "out4/.cluster"
  (state / "list_1").unlink()
  os.mkfifo(state / "list_1")
  done = subprocess.run(
    ["sbatch", "--parsable", str(state / "bn3-array.sh")], cwd=root, env=cluster.env, capture_output=True, text=True
  )
  assert done.returncode == 0, done.stderr
  job = done.stdout.split(";")[0].strip()

  cluster.wait_until_ended(job, seconds=60)

  outcome = {
    task: cluster.job_field(job_id, ("JobState", "ExitCode")) for job_id, task in cluster.array_task_ids(job).items()
  }
  assert outcome == {0: ("COMPLETED", "0:0"), 1: ("FAILED", "3:0")}
  assert (
    state / "logs/task_1.out"
  ).read_text() == f"{state / 'list_1'} is a link or not a regular file; task 1 does nothing\n"


def processes_in_namespace(namespace: str) -> list[str]:
  found = []
  for proc in pathlib.Path("/proc").iterdir():
    try:
      if proc.name.isdigit() and os.readlink(proc / "ns" / "pid") == namespace:
        found.append((proc / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace"))
    except OSError:
      pass  # ended meanwhile
  return found


def test_stopping_a_cluster_ends_its_daemons_and_a_running_job(work) -> None:
  root, _ = work
  folder = root / "second_cluster"
  job_script = root / "sleeper.sh"
  job_script.write_text("#!/bin/bash\nexec -a korvel-sleeper sleep 600\n")
  with SlurmCluster(folder / "slurm", ("n1",)) as second:
    namespace = second.pid_namespace()
    done = subprocess.run(
      ["sbatch", "--parsable", f"--output={folder / 'sleeper.out'}", str(job_script)],
      env=second.env,
      capture_output=True,
      text=True,
    )
    assert done.returncode == 0, done.stderr
    end = time.monotonic() + 60
    while not any(cmd.startswith("korvel-sleeper") for cmd in processes_in_namespace(namespace)):
      assert time.monotonic() < end, "the job did not start\n" + second.logs()
      time.sleep(0.2)
    running = processes_in_namespace(namespace)
    assert any("slurmstepd" in cmd for cmd in running), running
    sockets = second.sockets
  assert processes_in_namespace(namespace) == []
  assert not sockets.exists()
