"""Every file bn3 and bn3-cluster publish reaches the disk before its name:
the file is fsynced before its rename, and each folder renamed into is
fsynced after the last rename there, so a power cut never leaves a result
file empty under its name. Watched by a preloaded probe of the system calls
(tests/support/sync_probe.c). And a killed run's temporary files are gone
once a later run has finished its work, whatever pids the two had."""

from __future__ import annotations

import fcntl
import os
import pathlib
import signal
import subprocess
import time

import pytest
import soundfile as sf
from support import BN3, BN3_CLUSTER, BUILD
from support import app_data as app

PROBE = BUILD / "tests" / "libkorvel_sync_probe.so"


def probed(args: list[str], log: pathlib.Path, app_data: pathlib.Path, cwd: pathlib.Path) -> str:
  env = dict(
    os.environ,
    BIRDNET_APP_DATA=str(app_data),
    LD_PRELOAD=str(PROBE),
    KORVEL_SYNC_LOG=str(log),
    # Under AddressSanitizer the probe is loaded before its runtime; that is
    # harmless, as the probe allocates nothing.
    ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""), "verify_asan_link_order=0"])),
  )
  result = subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True, timeout=300)
  assert result.returncode == 0, result.stdout + result.stderr
  return result.stdout


def inode(path: pathlib.Path) -> str:
  info = path.stat()
  return f"{info.st_dev}:{info.st_ino}"


def check_log(log: pathlib.Path) -> list[pathlib.Path]:
  """The renamed paths, after checking the order of syncs and renames."""
  synced: set[str] = set()
  last_rename: dict[pathlib.Path, int] = {}
  folder_synced: dict[str, int] = {}
  renamed = []
  for number, line in enumerate(log.read_text().splitlines()):
    kind, node, rest = line.split(" ", 2)
    if kind == "sync":
      if rest == "folder":
        folder_synced[node] = number
      else:
        synced.add(node)
    else:
      path = pathlib.Path(rest)
      # A folder renamed into place (a made copy of a model) counts once it
      # was synced itself, after its files.
      assert node in synced or node in folder_synced, f"{path} was renamed into place before it was synced"
      renamed.append(path)
      last_rename[path.parent] = number
  for folder, number in last_rename.items():
    if not folder.exists():
      # A folder that was itself renamed into place later (a made copy of a
      # model): its own rename above required it to be synced first.
      continue
    assert folder_synced.get(inode(folder), -1) > number, f"{folder} was not synced after its last rename"
  return renamed


@pytest.fixture(scope="module")
def app_data(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
  root = tmp_path_factory.mktemp("app_data")
  app.make_models(root)
  return root


def test_bn3_syncs_results_species_lists_and_taxonomies_before_naming_them(app_data, tmp_path):
  app.make_recordings(tmp_path / "in")
  log = tmp_path / "sync.log"
  probed([str(BN3), "in", "-o", "out", "-t", "2"], log, app_data, tmp_path)
  probed([str(BN3), "--species_list", "species.txt", "--lat", "52", "--lon", "13"], log, app_data, tmp_path)
  probed([str(BN3), "--taxonomy", "taxonomy.txt"], log, app_data, tmp_path)
  renamed = set(check_log(log))
  results = set((tmp_path / "out").iterdir())
  # Two recordings share a name, the silent one has a file, the corrupt one none.
  assert len(results) == len(app.RECORDINGS)
  assert results | {tmp_path / "species.txt", tmp_path / "taxonomy.txt"} <= renamed


def test_bn3_cluster_syncs_its_plan_and_script_before_naming_them(app_data, tmp_path):
  app.make_recordings(tmp_path / "in")
  log = tmp_path / "sync.log"
  out = tmp_path / "out"
  probed([str(BN3_CLUSTER), "plan", "in", "-o", str(out), "--tasks", "2"], log, app_data, tmp_path)
  probed([str(BN3_CLUSTER), "sbatch", "-o", str(out), "--bn3", str(BN3)], log, app_data, tmp_path)
  renamed = set(check_log(log))
  state = out / ".cluster"
  assert {state / "list_0", state / "list_1", state / "plan", state / "bn3-array.sh"} <= renamed


def in_own_pid_namespace(args: list[str]) -> list[str]:
  """The command as pid 1 of a PID namespace of its own, killed with unshare."""
  return ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child", *args]


def wait_until_unlocked(path: pathlib.Path) -> None:
  deadline = time.monotonic() + 60
  try:
    f = open(path, "rb")  # noqa: SIM115 (closed below)
  except FileNotFoundError:
    return
  with f:
    while True:
      try:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.flock(f, fcntl.LOCK_UN)
        return
      except BlockingIOError:
        assert time.monotonic() < deadline, f"{path.name} stayed locked after its writer was killed"
        time.sleep(0.01)


def test_a_run_resumed_with_the_killed_runs_pid_leaves_no_temporary_file(app_data, tmp_path):
  # One bn3 per container: the killed run and the resuming one are both pid 1
  # of their PID namespaces, so the pid in a temporary file's name is the
  # resuming run's own.
  if subprocess.run(in_own_pid_namespace(["true"]), capture_output=True).returncode != 0:
    pytest.skip("no PID namespaces here (needs root)")
  (tmp_path / "rec").mkdir()
  for i in range(60):
    sf.write(tmp_path / "rec" / f"r{i:02d}.wav", app.tone(16000, 3.0, 800.0 + 40 * i, seed=i), 16000, subtype="PCM_16")
  env = dict(os.environ, BIRDNET_APP_DATA=str(app_data))
  out = tmp_path / "out"
  command = [str(BN3), "rec", "-o", "out", "-t", "2"]

  # Killed while a batch of finished results waits for its renames.
  for _attempt in range(5):
    killed = subprocess.Popen(in_own_pid_namespace(command), cwd=tmp_path, env=env, stdout=subprocess.DEVNULL)
    try:
      deadline = time.monotonic() + 120
      while killed.poll() is None and time.monotonic() < deadline and not list(out.glob("*.tmp")):
        time.sleep(0.002)
    finally:
      killed.send_signal(signal.SIGKILL)
      killed.wait()
    if list(out.glob("*.tmp")):
      break
  left = sorted(p.name for p in out.glob("*.tmp"))
  assert left, "no run was killed with a temporary file in OUT"
  assert all(".1-" in name for name in left), left
  # Killing unshare only sends bn3 its SIGKILL: bn3 is gone, and its locks
  # with it, once its threads are out of the kernel (an fsync may hold one).
  for name in left:
    wait_until_unlocked(out / name)

  resumed = subprocess.run(
    in_own_pid_namespace([*command, "--skip_existing_results"]),
    cwd=tmp_path,
    env=env,
    capture_output=True,
    text=True,
    timeout=300,
  )
  assert resumed.returncode == 0, resumed.stdout + resumed.stderr
  assert sorted(p.name for p in out.glob("*.tmp")) == [], f"left by the killed run: {left}"
  assert len(list(out.glob("*.BirdNET.results.csv"))) == 60
