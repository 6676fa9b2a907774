"""bn3's optimised model copy when things go wrong around it: a copy that
crashes in its proof, a sync that fails while it is built, and files planted
in a finished copy. Each time the job ends as it would without the copy, with
the same result bytes, and no broken copy is ever used. The faults come from
a preloaded probe (tests/support/fault_probe.c)."""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess

import pytest
from support import BN3, BUILD
from support import app_data as app

PROBE = BUILD / "tests" / "libkorvel_fault_probe.so"
RESULT = "dawn.BirdNET.results.csv"
CACHE = pathlib.Path("korvel-cache") / "acoustic-v3.0"


@pytest.fixture(scope="module")
def prepared(tmp_path_factory: pytest.TempPathFactory) -> dict:
  work = tmp_path_factory.mktemp("faults")
  app.make_models(work / "models", "realistic")
  app.make_recordings(work / "recordings")
  recording = work / "recordings" / "a" / "dawn.wav"
  # The plain load's bytes: a file where the cache folder would be.
  plain_app = work / "plain"
  shutil.copytree(work / "models", plain_app)
  (plain_app / "korvel-cache").write_text("blocked")
  run = run_bn3(plain_app, recording, work / "plain-out", work / "plain-logs")
  assert run.returncode == 0, run.stderr
  return {"models": work / "models", "recording": recording, "plain": (work / "plain-out" / RESULT).read_bytes()}


def run_bn3(app_data: pathlib.Path, recording: pathlib.Path, out: pathlib.Path, logs: pathlib.Path, **faults: str):
  logs.mkdir(parents=True, exist_ok=True)
  env = dict(os.environ, BIRDNET_APP_DATA=str(app_data), TMPDIR=str(logs))
  if faults:
    env.update(faults)
    env["LD_PRELOAD"] = str(PROBE)
    # Under AddressSanitizer the probe is loaded before its runtime, harmless
    # as the probe allocates nothing; and the crash it makes must end the
    # child by its signal, as it would in a build without the sanitizer.
    asan = [os.environ.get("ASAN_OPTIONS", ""), "verify_asan_link_order=0", "handle_segv=0"]
    env["ASAN_OPTIONS"] = ":".join(filter(None, asan))
  return subprocess.run(
    [str(BN3), str(recording), "-o", str(out)], env=env, capture_output=True, text=True, timeout=300
  )


def said(run: subprocess.CompletedProcess, logs: pathlib.Path) -> str:
  """What bn3 said besides its documented lines: standard error and any run log."""
  return run.stderr + "".join(log.read_text() for log in logs.glob("korvel_acoustic_*.log"))


def cache_names(app_data: pathlib.Path) -> list[str]:
  folder = app_data / CACHE
  return sorted(p.name for p in folder.iterdir()) if folder.is_dir() else []


def entries(app_data: pathlib.Path) -> list[pathlib.Path]:
  folder = app_data / CACHE
  return sorted(p for p in folder.iterdir() if p.is_dir() and not p.name.startswith(".")) if folder.is_dir() else []


@pytest.fixture()
def app_data(prepared: dict, tmp_path: pathlib.Path) -> pathlib.Path:
  folder = tmp_path / "app"
  shutil.copytree(prepared["models"], folder)
  return folder


def test_a_copy_that_crashes_in_its_proof_is_refused_once_and_never_used(
  prepared: dict, app_data: pathlib.Path, tmp_path: pathlib.Path
):
  crashed = run_bn3(
    app_data, prepared["recording"], tmp_path / "out1", tmp_path / "logs1", KORVEL_FAULT_FORK_CHILD="crash"
  )
  assert crashed.returncode == 0, crashed.stderr
  assert (tmp_path / "out1" / RESULT).read_bytes() == prepared["plain"]
  assert entries(app_data) == [], "a copy that crashed is not published"
  assert [n for n in cache_names(app_data) if n.endswith(".refused")], cache_names(app_data)
  assert "crashed with signal 11" in said(crashed, tmp_path / "logs1")

  again = run_bn3(app_data, prepared["recording"], tmp_path / "out2", tmp_path / "logs2")
  assert again.returncode == 0, again.stderr
  assert (tmp_path / "out2" / RESULT).read_bytes() == prepared["plain"]
  assert entries(app_data) == [], "the refusal holds for the same key"
  assert "refused earlier" in said(again, tmp_path / "logs2")


def test_a_sync_that_fails_while_the_copy_is_built_publishes_nothing(
  prepared: dict, app_data: pathlib.Path, tmp_path: pathlib.Path
):
  (app_data / CACHE).mkdir(parents=True)
  failed = run_bn3(
    app_data,
    prepared["recording"],
    tmp_path / "out1",
    tmp_path / "logs1",
    KORVEL_FAULT_FSYNC_UNDER=str(app_data / CACHE),
  )
  assert failed.returncode == 0, failed.stderr
  assert (tmp_path / "out1" / RESULT).read_bytes() == prepared["plain"]
  assert [n for n in cache_names(app_data) if n != ".lock"] == [], "nothing built is left, and nothing is refused"
  assert "cannot sync" in said(failed, tmp_path / "logs1")

  healthy = run_bn3(app_data, prepared["recording"], tmp_path / "out2", tmp_path / "logs2")
  assert healthy.returncode == 0, healthy.stderr
  assert len(entries(app_data)) == 1
  assert (tmp_path / "out2" / RESULT).read_bytes() == prepared["plain"]


def plant_fifo(entry: pathlib.Path, name: str) -> None:
  (entry / name).unlink()
  os.mkfifo(entry / name)


def plant_link(entry: pathlib.Path, name: str, target: str) -> None:
  (entry / name).unlink()
  (entry / name).symlink_to(target)


@pytest.mark.parametrize(
  "plant",
  [
    pytest.param(lambda e: plant_fifo(e, "weights.bin"), id="weights-a-fifo"),
    pytest.param(lambda e: plant_fifo(e, "model.onnx"), id="graph-a-fifo"),
    pytest.param(lambda e: plant_link(e, "entry.txt", "/dev/zero"), id="record-a-link-to-dev-zero"),
    pytest.param(lambda e: plant_link(e, "weights.bin", "/dev/zero"), id="weights-a-link-to-dev-zero"),
  ],
)
def test_a_special_file_planted_in_a_copy_is_refused_without_waiting(
  prepared: dict, app_data: pathlib.Path, tmp_path: pathlib.Path, plant
):
  built = run_bn3(app_data, prepared["recording"], tmp_path / "out1", tmp_path / "logs1")
  assert built.returncode == 0, built.stderr
  [entry] = entries(app_data)
  plant(entry)
  # A FIFO opened for reading would wait for a writer for good; /dev/zero
  # would be read without end: the timeout is the failure.
  again = run_bn3(app_data, prepared["recording"], tmp_path / "out2", tmp_path / "logs2")
  assert again.returncode == 0, again.stderr
  assert (tmp_path / "out2" / RESULT).read_bytes() == prepared["plain"]
  [rebuilt] = entries(app_data)
  assert all(
    (rebuilt / name).is_file() and not (rebuilt / name).is_symlink()
    for name in ("entry.txt", "model.onnx", "weights.bin")
  )
