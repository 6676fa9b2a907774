"""bn3-cluster's plan and check as processes, without Slurm: what it prints
about names a file list can't hold, and a plan folder whose files were
replaced by something else."""

from __future__ import annotations

import os
import pathlib
import subprocess

from support import BN3_CLUSTER as CLUSTER


def run(*args: str, cwd: pathlib.Path) -> subprocess.CompletedProcess[bytes]:
  env = dict(os.environ, BIRDNET_APP_DATA=str(cwd / "models"))
  return subprocess.run([str(CLUSTER), *args], cwd=cwd, env=env, capture_output=True, timeout=30)


def test_a_refused_name_is_escaped_once_as_bn3_escapes_it(tmp_path: pathlib.Path) -> None:
  (tmp_path / "rec").mkdir()
  (tmp_path / "rec" / b"a\\n\nb\xff.wav".decode("utf-8", "surrogateescape")).write_bytes(b"x")

  done = run("plan", "rec", "-o", "out", "--tasks", "2", cwd=tmp_path)

  assert done.returncode == 1
  refused = [line for line in done.stderr.splitlines() if line.startswith(b"Can't go in a file list")]
  assert refused == [
    b"Can't go in a file list, its name has a line break: " + bytes(tmp_path) + b"/rec/a\\\\n\\nb\\xff.wav"
  ]


def test_check_reports_a_sabotaged_plan_folder_at_once(tmp_path: pathlib.Path) -> None:
  (tmp_path / "rec").mkdir()
  (tmp_path / "rec" / "a.wav").write_bytes(b"x")
  assert run("plan", "rec", "-o", "out", "--tasks", "1", cwd=tmp_path).returncode == 0
  state = tmp_path / "out" / ".cluster"
  (state / "list_0").unlink()
  os.mkfifo(state / "list_0")

  blocked = run("check", "-o", "out", cwd=tmp_path)

  assert blocked.returncode == 2
  assert b"(list_0: it is not a regular file)" in blocked.stderr.splitlines()[-1]

  (state / "plan").unlink()
  (state / "plan").symlink_to("/dev/zero")

  endless = run("check", "-o", "out", cwd=tmp_path)

  assert endless.returncode == 2
  assert b"(plan: it is not a regular file)" in endless.stderr.splitlines()[-1]
