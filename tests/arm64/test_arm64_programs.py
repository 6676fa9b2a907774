"""The arm64 cross build's programs under qemu-user, against the x86-64 build
of the same source: the same result files within the parity tolerance, an
optimised model copy that gives the same bytes cold and warm, and a copy of
its own for each kind of ARM core. Run by the arm64 test preset, where the
support package runs the programs through tests/support/run_emulated.sh."""

from __future__ import annotations

import csv
import io
import os
import pathlib
import re
import shutil
import signal
import subprocess

import pytest
from support import BN3, BN3_CLUSTER, EMULATED, SOURCE
from support import app_data as app
from support.cancel import signal_after_first_result, write_long_silence

pytestmark = pytest.mark.skipif(not EMULATED, reason="tests of a cross build's programs under an emulator")

TOLERANCE = 1e-4
MIN_CONF = 0.05
NATIVE_BUILD = pathlib.Path(os.environ.get("KORVEL_NATIVE_BUILD_DIR", SOURCE / "build" / "default"))
NATIVE_BN3 = NATIVE_BUILD / "korvel_core" / "bn3" / "bn3"
CACHE = pathlib.Path("korvel-cache") / "acoustic-v3.0"
# CPU parts (implementer 0x41, Arm) of the cores run_emulated.sh can describe.
PARTS = {"cortex-a76": "0xd0b", "cortex-a53": "0xd03"}


def run(program: pathlib.Path, args: list[str], cwd: pathlib.Path, **env: str) -> subprocess.CompletedProcess[str]:
  return subprocess.run(
    [str(program), *args], cwd=cwd, env=dict(os.environ, **env), capture_output=True, text=True, timeout=900
  )


def results(folder: pathlib.Path) -> dict[str, bytes]:
  return {p.name: p.read_bytes() for p in sorted(folder.glob("*.csv"))}


def rows_by_key(data: bytes) -> dict[tuple[str, ...], float]:
  rows = list(csv.reader(io.StringIO(data.decode("utf-8"), newline="")))[1:]
  return {(start, end, latin, common, file): float(conf) for start, end, latin, common, conf, file, _ in rows}


def entries(app_data: pathlib.Path) -> dict[str, str]:
  """The model copies in the cache: entry folder -> its recorded CPU line."""
  found = {}
  for record in (app_data / CACHE).glob("*/entry.txt"):
    [cpu] = [line for line in record.read_text(encoding="utf-8").splitlines() if line.startswith("cpu ")]
    found[record.parent.name] = cpu
  return found


@pytest.fixture(scope="module")
def job(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
  assert NATIVE_BN3.is_file(), f"the x86-64 build to compare with is missing: {NATIVE_BN3} (cmake --preset default)"
  root = tmp_path_factory.mktemp("parity")
  app.make_models(root / "app_data")
  app.make_recordings(root / "rec")
  # Alone under its stem: a result file shared by two recordings holds
  # whichever finished last, which differs from run to run.
  (root / "rec" / "b" / "dawn.flac").rename(root / "rec" / "b" / "dawn_flac.flac")
  return root


@pytest.fixture(scope="module")
def native_results(job: pathlib.Path) -> dict[str, bytes]:
  # Its own app-data folder: the x86-64 copy must not be the one the arm64 runs find.
  native_app = job / "native_app_data"
  app.make_models(native_app)
  done = run(NATIVE_BN3, ["rec", "-o", "native", "--min_conf", str(MIN_CONF)], job, BIRDNET_APP_DATA=str(native_app))
  assert done.returncode == 0, done.stderr
  return results(job / "native")


def test_arm64_results_equal_the_x86_64_ones_cold_and_warm(job: pathlib.Path, native_results: dict[str, bytes]):
  runs = {}
  for name in ("cold", "warm"):
    done = run(
      BN3, ["rec", "-o", name, "--min_conf", str(MIN_CONF), "-t", "2"], job, BIRDNET_APP_DATA=str(job / "app_data")
    )
    assert done.returncode == 0, done.stderr
    assert "Could not read rec/d/corrupt.wav" in done.stdout.splitlines()
    runs[name] = results(job / name)
    if name == "cold":
      assert list(entries(job / "app_data").values()) != [], "the first run makes the optimised copy"

  # The copy made by the cold run is what the warm run maps: the same bytes.
  assert runs["warm"] == runs["cold"]
  assert runs["cold"].keys() == native_results.keys() and len(native_results) == 7
  compared = 0
  for name, data in native_results.items():
    ours, theirs = rows_by_key(runs["cold"][name]), rows_by_key(data)
    for key in ours.keys() | theirs.keys():
      if key in ours and key in theirs:
        assert abs(ours[key] - theirs[key]) <= TOLERANCE + 1e-9, (name, key, ours[key], theirs[key])
        compared += 1
      else:
        # Within tolerance of the threshold, a score may fall on either side.
        score = ours.get(key, theirs.get(key))
        assert abs(score - MIN_CONF) <= TOLERANCE + 1e-9, (name, key, "on one side only")
  assert compared > 20


def test_each_kind_of_arm_core_gets_a_copy_of_its_own(job: pathlib.Path, tmp_path: pathlib.Path):
  app_data = tmp_path / "app_data"
  app.make_models(app_data)
  outputs = {}
  for cpu in ("cortex-a76", "cortex-a53", "cortex-a76"):
    done = run(BN3, ["rec/a/dawn.wav", "-o", cpu], job, BIRDNET_APP_DATA=str(app_data), KORVEL_EMULATED_CPU=cpu)
    assert done.returncode == 0, done.stderr
    outputs.setdefault(cpu, []).append((job / cpu / "dawn.BirdNET.results.csv").read_bytes())

  made = entries(app_data)
  assert sorted(re.search(r" core (\S+)$", cpu).group(1) for cpu in made.values()) == sorted(
    f"0x41:{part}" for part in PARTS.values()
  ), made
  assert all(cpu.startswith("cpu aarch64 hwcap ") for cpu in made.values()), made
  # The names of the two copies differ from their first characters on (the
  # CPU's prefix), so neither build removes the other's copy.
  assert len({name.split("-")[0] for name in made}) == 2, made
  first, again = outputs["cortex-a76"]
  assert first == again


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_signal_cancels_a_running_analysis(job: pathlib.Path, tmp_path: pathlib.Path, sig: signal.Signals):
  # A dozen short recordings, one of which finishes first, and hours of
  # silence that keep the job busy after it on any number of cores.
  for i in range(12):
    shutil.copy(job / "rec" / "a" / "dawn.wav", tmp_path / f"take{i:02}.wav")
  write_long_silence(tmp_path / "long.wav", hours=6)
  env = dict(os.environ, BIRDNET_APP_DATA=str(job / "app_data"))
  run = signal_after_first_result([str(BN3), str(tmp_path), "-o", str(tmp_path / "out"), "-t", "1"], sig, env, 120)
  assert run.before[-1].startswith("Finished"), run.before
  assert run.returncode == 130
  assert run.after.splitlines()[-1] == "Cancelled"
  results = list((tmp_path / "out").glob("*.csv"))
  assert 1 <= len(results) < 13 and not (tmp_path / "out" / "long.BirdNET.results.csv").exists()
  assert all(path.read_bytes().endswith(b"\r\n") for path in results)


def test_bn3_and_bn3_cluster_name_their_release_and_bn3_the_arm64_onnx_runtime(tmp_path: pathlib.Path):
  told = run(BN3, ["--version"], tmp_path)
  assert told.returncode == 0, told.stderr
  assert re.fullmatch(r"bn3 \d+\.\d+\.\d+\nONNX Runtime 1\.31\.1\n", told.stdout), told.stdout
  # bn3-cluster asks the bn3 beside it, which qemu-user can't start from
  # inside an emulated program: only its own line is checked.
  told = run(BN3_CLUSTER, ["--version"], tmp_path)
  assert re.match(r"bn3-cluster \d+\.\d+\.\d+\n", told.stdout), told.stdout + told.stderr


def test_bn3_cluster_plans_a_folder(job: pathlib.Path, tmp_path: pathlib.Path):
  done = run(BN3_CLUSTER, ["plan", str(job / "rec"), "-o", str(tmp_path / "out"), "--tasks", "2"], tmp_path)
  assert done.returncode == 0, done.stdout + done.stderr
  listed = sorted(
    line for path in (tmp_path / "out" / ".cluster").glob("list_*") for line in path.read_text().splitlines()
  )
  assert len(listed) == 8 and all(line.startswith(str(job / "rec")) for line in listed), listed


@pytest.mark.skip(
  reason="birdnet-analyzer (TensorFlow) under qemu-user is out of scope: bn24 is built for arm64 and its usage "
  "errors are tested (test_bn24_cli's usage cases), but a real analysis needs an ARM machine"
)
def test_bn24_runs_birdnet_analyzer():
  pass
