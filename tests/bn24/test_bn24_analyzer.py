"""bn24 over the real birdnet-analyzer 2.4 in .venv/analyzer, with the real
V2.4 model and real bird recordings (made by scripts/setup.d/40-analyzer.sh).
Runs are few and short: each one loads TensorFlow."""

import os
import pathlib
import shutil
import signal
import subprocess
import time

import pytest
from support.bn24 import ANALYZER_VENV, BIRDS, BN24, START_METHOD, base_env, default_sigint, run_bn24


def analyzer_env(**extra):
  return base_env(VIRTUAL_ENV=ANALYZER_VENV, PYTHONPATH=START_METHOD, **extra)


def files_under(folder):
  return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file())


@pytest.fixture(scope="module", autouse=True)
def analyzer_installed():
  assert (ANALYZER_VENV / "bin" / "python").exists(), "run scripts/setup.d/40-analyzer.sh"
  assert (BIRDS / "cuckoo.ogg").exists(), "run scripts/setup.d/40-analyzer.sh"


@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
def test_results_land_under_base_names(tmp_path, method):
  (tmp_path / "site one").mkdir()
  (tmp_path / "site2").mkdir()
  (tmp_path / "in").mkdir()
  shutil.copy(BIRDS / "cuckoo.ogg", tmp_path / "site one" / "cuckoo.ogg")
  shutil.copy(BIRDS / "heron_greatblue_flying.ogg", tmp_path / "site2" / "heron.flying.ogg")
  heron = tmp_path / "site2" / "heron.flying.ogg"
  (tmp_path / "list.txt").write_text(f"  ./site one//cuckoo.ogg \r\n{heron}\nmissing.ogg\nsite2/\n", encoding="utf-8")
  log = tmp_path / "fresh_pythons.log"
  env = analyzer_env(KORVEL_TEST_START_METHOD=method, KORVEL_TEST_START_LOG=log)

  args = ["in", "-o", "out", "--rtype", "csv", "table", "--threads", "2", "--file_list", "list.txt"]
  proc = run_bn24(args, tmp_path, env)

  assert proc.returncode == 0, proc.stdout + proc.stderr
  lines = proc.stdout.splitlines()
  assert lines[:2] == ["Not found, skipped: missing.ogg", "Not found, skipped: site2"]
  assert "Found 2 files to analyze" in lines
  assert files_under(tmp_path / "out") == [
    "BirdNET_analysis_params.csv",
    "cuckoo.BirdNET.results.csv",
    "cuckoo.BirdNET.selection.table.txt",
    "heron.flying.BirdNET.results.csv",
    "heron.flying.BirdNET.selection.table.txt",
  ]
  out = tmp_path / "out"
  cuckoo_csv = (out / "cuckoo.BirdNET.results.csv").read_text(encoding="utf-8")
  assert "Cuculus canorus,Common Cuckoo" in cuckoo_csv and "site one/cuckoo.ogg" in cuckoo_csv
  assert "Ardea herodias" not in cuckoo_csv
  assert "Ardea herodias,Great Blue Heron" in (out / "heron.flying.BirdNET.results.csv").read_text(encoding="utf-8")
  assert "Common Cuckoo" in (out / "cuckoo.BirdNET.selection.table.txt").read_text(encoding="utf-8")

  fresh = log.read_text().splitlines() if log.exists() else []
  if method != "fork":
    # The pool's workers were new interpreters of the environment's Python.
    assert len(fresh) >= 2
    assert {line.split(" ", 1)[1] for line in fresh} == {str(ANALYZER_VENV / "bin" / "python")}


def test_empty_list_still_runs_the_analyser(tmp_path):
  (tmp_path / "in").mkdir()
  # With no file to analyse the analyser makes no output folder of its own.
  (tmp_path / "out").mkdir()
  (tmp_path / "list.txt").write_text("\n", encoding="utf-8")
  proc = run_bn24(["in", "-o", "out", "--file_list", "list.txt"], tmp_path, analyzer_env())
  assert proc.returncode == 0, proc.stdout + proc.stderr
  assert "Found 0 files to analyze" in proc.stdout.splitlines()
  assert files_under(tmp_path / "out") == ["BirdNET_analysis_params.csv"]


def test_analyser_usage_error_keeps_its_status(tmp_path):
  (tmp_path / "list.txt").write_text("", encoding="utf-8")
  proc = run_bn24(["--file_list", "list.txt"], tmp_path, analyzer_env())
  assert proc.returncode == 2
  assert "the following arguments are required: INPUT" in proc.stderr


def live_members(session):
  """Processes of a session that still run (zombies have ended)."""
  members = []
  for entry in pathlib.Path("/proc").iterdir():
    try:
      stat = (entry / "stat").read_text() if entry.name.isdigit() else ""
    except OSError:
      continue  # ended while we looked
    if stat:
      state, _ppid, _group, sid = stat[stat.rindex(")") + 2 :].split()[:4]
      if int(sid) == session and state != "Z":
        members.append(int(entry.name))
  return members


def wait_for(condition, seconds):
  deadline = time.monotonic() + seconds
  while not condition() and time.monotonic() < deadline:
    time.sleep(0.2)
  return condition()


@pytest.mark.parametrize(
  "signum, stderr_end",
  [
    pytest.param(signal.SIGTERM, None, id="SIGTERM"),
    pytest.param(signal.SIGINT, "\nKeyboardInterrupt\n", id="SIGINT"),
  ],
)
def test_a_signal_mid_analysis_leaves_no_process_behind(tmp_path, signum, stderr_end):
  # Forked pool workers, each with files still to do when the signal comes.
  (tmp_path / "in").mkdir()
  recordings = [
    shutil.copy(bird, tmp_path / "in" / f"{n}_{bird.name}") for n in range(2) for bird in BIRDS.glob("*.ogg")
  ]
  (tmp_path / "list.txt").write_text("\n".join(map(str, recordings)), encoding="utf-8")
  stdout, stderr = tmp_path / "stdout.txt", tmp_path / "stderr.txt"
  args = [str(BN24), "in", "-o", "out", "--threads", "2", "--file_list", "list.txt"]
  with open(stdout, "wb") as out, open(stderr, "wb") as err:
    # A session of its own holds the job, workers included, even once
    # they have lost their parent.
    proc = subprocess.Popen(
      args,
      cwd=tmp_path,
      env=analyzer_env(KORVEL_TEST_START_METHOD="fork"),
      stdout=out,
      stderr=err,
      start_new_session=True,
      preexec_fn=default_sigint,
    )
  try:
    assert wait_for(lambda: proc.poll() is not None or "Finished " in stdout.read_text(), 600)
    assert proc.poll() is None, "the analysis ended before the signal"
    proc.send_signal(signum)
    proc.wait(timeout=120)
    # The workers end too: a worker blocked for ever is what this guards.
    assert wait_for(lambda: not live_members(proc.pid), 120), live_members(proc.pid)
  finally:
    for pid in live_members(proc.pid):
      os.kill(pid, signal.SIGKILL)
    proc.kill()
    proc.wait()

  assert proc.returncode == -signum
  finished = [line for line in stdout.read_text().splitlines() if line.startswith("Finished ")]
  assert 0 < len(finished) < len(recordings)
  if stderr_end:
    assert stderr.read_text().endswith(stderr_end)
