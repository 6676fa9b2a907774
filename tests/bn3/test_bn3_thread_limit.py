"""A limit on the user's processes and threads (ulimit -u) once hung bn3 at
"Loading BirdNET V3.0": the model's session joined a pool thread that never
started. The session has no pool now, and the analysis starts what threads
the limit allows: fewer only make it slower, with the same bytes; none is one
line naming the limit and status 1. Never a hang.

The limit counts every process of the user, so bn3 runs as a user id of its
own, which takes root to switch to."""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest
from support import BN3
from support import app_data as app

UID = 54321  # a user id no process has

pytestmark = pytest.mark.skipif(
  os.geteuid() != 0 or shutil.which("setpriv") is None, reason="switching to a user of its own needs root and setpriv"
)


@pytest.fixture(scope="module")
def job():
  # Beyond pytest's 0700 temporary folders, so that the other user can reach it.
  root = pathlib.Path(tempfile.mkdtemp(prefix="bn3_thread_limit_"))
  try:
    app.make_models(root / "app_data")
    app.make_recordings(root / "rec")
    # One recording per result name, so that every result has one source.
    seen = set()
    for path in sorted((root / "rec").rglob("*.*")):
      if path.stem in seen:
        path.unlink()
      seen.add(path.stem)
    for path in [root, *root.rglob("*")]:
      path.chmod(0o777 if path.is_dir() else 0o666)
    yield root
  finally:
    shutil.rmtree(root, ignore_errors=True)


def bn3(job: pathlib.Path, out: str, processes: int | None) -> subprocess.CompletedProcess[str]:
  limit = f"ulimit -u {processes}; " if processes else ""
  command = f'{limit}exec "{BN3}" "{job / "rec"}" -o "{job / out}" -t 4'
  env = dict(os.environ, BIRDNET_APP_DATA=str(job / "app_data"), HOME=str(job))
  switch = ["setpriv", f"--reuid={UID}", f"--regid={UID}", "--clear-groups"]
  return subprocess.run([*switch, "bash", "-c", command], env=env, capture_output=True, text=True, timeout=120)


def results(folder: pathlib.Path) -> dict[str, bytes]:
  return {p.name: p.read_bytes() for p in sorted(folder.glob("*.csv"))}


def test_a_thread_limit_slows_the_analysis_or_ends_it_with_a_line_naming_it(job: pathlib.Path) -> None:
  free = bn3(job, "out_free", None)
  assert free.returncode == 0, free.stdout + free.stderr
  reference = results(job / "out_free")
  assert len(reference) == len(list((job / "rec").rglob("*.*"))) - 1  # all but the corrupt recording
  statuses = set()
  # 3: bn3's own threads and no analysis thread; 5: one reader and one
  # worker at least; 8: on a small machine, all it plans.
  for processes in (3, 4, 5, 8):
    done = bn3(job, f"out_{processes}", processes)
    statuses.add(done.returncode)
    if done.returncode == 1:
      assert "a limit on processes or threads (ulimit -u) or on memory is reached" in done.stdout, done.stdout
    else:
      assert done.returncode == 0, done.stdout + done.stderr
      assert results(job / f"out_{processes}") == reference, f"ulimit -u {processes}"
  assert statuses == {0, 1}, "some limit left no analysis thread and some left fewer than planned"
