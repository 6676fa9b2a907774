"""bn3 over acoustic models shaped unlike the test models (the variants of
tests/model_library/make_variant_models.py): each runs plain, through an
optimised copy it builds (cold) and through that copy again (warm), and all
three runs end normally, the copy's runs with the same result files to the
byte and the plain one's scores within 1e-4 of them. And each,
loaded plain, gives the same scores within 1e-4 at -b 1, 4 and 16, and the
same bytes when a job runs twice.

The copy once crashed bn3 (SIGSEGV) on the first inference for models whose
weight sizes put a pre-packed block off a 64-byte boundary in weights.bin;
the variants named "w513x5" and "slice52" are the shapes that showed it."""

from __future__ import annotations

import csv
import io
import os
import pathlib
import signal
import subprocess
import sys

import pytest
import soundfile as sf
from support import BN3
from support import app_data as app

GENERATOR = app.GENERATORS / "make_variant_models.py"
PLACE = app.GENERATORS / "files_place_models.py"
CACHE = pathlib.Path("korvel-cache") / "acoustic-v3.0"
ENTRY_FILES = {"entry.txt", "model.onnx", "weights.bin"}

VARIANTS = subprocess.run(
  [sys.executable, GENERATOR, "list"], check=True, capture_output=True, text=True
).stdout.split()
# Batches of 1, and of 4 with a remainder of 1: ONNX Runtime may choose other
# kernels for a single row.
CASES = [pytest.param(name, batch, id=f"{name}-b{batch}") for batch in (1, 4) for name in VARIANTS]


@pytest.fixture(scope="module")
def prepared(tmp_path_factory: pytest.TempPathFactory) -> dict:
  work = tmp_path_factory.mktemp("variants")
  subprocess.run([sys.executable, GENERATOR, "write", str(work / "models")], check=True)
  recordings = work / "recordings"
  recordings.mkdir()
  # One recording, 16 s: five full windows and one padded, so that -b 4 makes
  # a full batch and a part-filled one.
  sf.write(recordings / "long.wav", app.tone(32000, 16.0, 2500.0, seed=8), 32000, subtype="PCM_16")
  # Two recordings, whose windows share batches, for the batch sizes and the
  # repeated job: 16 s and 7 s at 44.1 kHz, 9 windows in all.
  pair = work / "pair"
  pair.mkdir()
  sf.write(pair / "long.wav", app.tone(32000, 16.0, 2500.0, seed=8), 32000, subtype="PCM_16")
  sf.write(pair / "brook.wav", app.tone(44100, 7.0, 1200.0, seed=3), 44100, subtype="PCM_16")
  return {"models": work / "models", "recordings": recordings, "pair": pair}


def run_bn3(app_data: pathlib.Path, recordings: pathlib.Path, out: pathlib.Path, batch: int, threads: int = 1):
  """bn3 over the recordings; its run logs go to a folder of their own beside `out`."""
  logs = out.with_name(out.name + "_logs")
  logs.mkdir(parents=True)
  env = dict(os.environ, BIRDNET_APP_DATA=str(app_data), TMPDIR=str(logs))
  command = [str(BN3), str(recordings), "-o", str(out), "--min_conf", "0", "-t", str(threads), "-b", str(batch)]
  run = subprocess.run(command, env=env, capture_output=True, text=True, timeout=300)
  run.logs = [line for log in sorted(logs.glob("*.log")) for line in log.read_text().splitlines()]
  return run


def status(run) -> str:
  if run.returncode < 0:
    return f"{128 - run.returncode} ({signal.Signals(-run.returncode).name})"
  return str(run.returncode)


def outcomes(runs: dict) -> str:
  """Every stage's exit status, then what the first that failed said."""
  text = ", ".join(f"{stage}: {status(run)}" for stage, run in runs.items())
  failed = next((stage for stage, run in runs.items() if run.returncode != 0), None)
  if failed:
    text += f"\n{failed} stderr: {runs[failed].stderr[-2000:]}\n{failed} logs: {runs[failed].logs[-20:]}"
  return text


def results(out: pathlib.Path) -> dict[str, bytes]:
  return {p.name: p.read_bytes() for p in sorted(out.glob("*.csv"))}


# --- How a run shows whether it used the optimised copy. -------------------
# bn3 prints the library's note "Note: the optimised copy of MODEL was not
# used (...)" on standard error, once per run; the run log in TMPDIR, kept
# only when a run fails, has it too. Adapt these two helpers if that note
# moves or changes its words.
def notes_of_an_unused_copy(run) -> list[str]:
  return [line for line in run.stderr.splitlines() + run.logs if "optimised copy" in line]


def entry_files(app_data: pathlib.Path) -> dict[str, tuple[int, int, int]]:
  """The files of the one complete entry under the cache, with inode, size and
  modification time, so that a later run can be shown to have left it as it was."""
  cache = app_data / CACHE
  entries = [p for p in cache.iterdir() if p.is_dir() and not p.name.startswith(".")] if cache.is_dir() else []
  assert len(entries) == 1, f"one entry expected under {cache}, found {entries}"
  files = {p.name: p for p in entries[0].iterdir()}
  assert ENTRY_FILES <= files.keys(), f"entry {entries[0]} holds {sorted(files)}"
  return {
    f"{entries[0].name}/{name}": (p.stat().st_ino, p.stat().st_size, p.stat().st_mtime_ns) for name, p in files.items()
  }


def spoil_keeping_name_size_and_time(model: pathlib.Path) -> None:
  """Overwrites the model in place with zeros: what the copy's key covers (name,
  size, modification time, inode) stays, but a plain load would now fail."""
  before = model.stat()
  with model.open("r+b") as f:
    f.write(bytes(before.st_size))
  os.utime(model, ns=(before.st_atime_ns, before.st_mtime_ns))


# ---------------------------------------------------------------------------


def placed(prepared: dict, variant: str, app_data: pathlib.Path) -> pathlib.Path:
  subprocess.run(
    [sys.executable, PLACE, str(app_data), "--acoustic", str(prepared["models"] / variant)],
    check=True,
    stdout=subprocess.DEVNULL,
  )
  return app_data


@pytest.mark.parametrize("variant,batch", CASES)
def test_a_model_runs_plain_cold_and_warm_with_the_same_results(
  prepared: dict, tmp_path: pathlib.Path, variant: str, batch: int
):
  app_data = placed(prepared, variant, tmp_path / "app")
  recordings = prepared["recordings"]

  # Plain: a file where the cache folder belongs leaves the copy unmade, so
  # the model is loaded as it is. Then cold (the copy is built) and warm.
  # All three run before anything is checked, so a failure shows every stage.
  (app_data / "korvel-cache").write_bytes(b"")
  runs = {"plain": run_bn3(app_data, recordings, tmp_path / "plain", batch)}
  (app_data / "korvel-cache").unlink()
  runs["cold"] = run_bn3(app_data, recordings, tmp_path / "cold", batch)
  built = entry_files(app_data) if runs["cold"].returncode == 0 else None
  runs["warm"] = run_bn3(app_data, recordings, tmp_path / "warm", batch)
  assert all(run.returncode == 0 for run in runs.values()), outcomes(runs)

  plain = results(tmp_path / "plain")
  assert sorted(plain) == ["long.BirdNET.results.csv"]
  # The copy gives its own bytes on every run. It runs unpacked at every batch
  # size where its proof found that pre-packing moves no output beyond 1e-5,
  # while the plain load always pre-packs, so a fourth decimal may round the
  # other way.
  expected = results(tmp_path / "cold")
  assert_close(scores(tmp_path / "cold"), scores(tmp_path / "plain"), 1e-4, "the cold run against the plain one")
  assert results(tmp_path / "warm") == expected, "the warm run's results differ from the cold run's"
  assert notes_of_an_unused_copy(runs["plain"]), "the plain run should have said it loaded the model as it is"
  assert notes_of_an_unused_copy(runs["cold"]) == [], "the cold run did not use the copy it built"
  # --- The warm run used the copy: no note says otherwise, and the entry was
  # left as the cold run made it (not rebuilt). Adapt with the helpers above.
  assert notes_of_an_unused_copy(runs["warm"]) == [], "the warm run did not use the copy"
  assert entry_files(app_data) == built, "the warm run rebuilt the copy"

  # And decisively: with the source model spoiled where the copy's key can't
  # see it, only a run through the copy can still produce these results.
  model = next((app_data / "acoustic-models" / "v3.0" / "onnx").glob("model-fp32-*.onnx"))
  spoil_keeping_name_size_and_time(model)
  copy_only = run_bn3(app_data, recordings, tmp_path / "copy_only", batch)
  assert copy_only.returncode == 0, outcomes({"warm from the copy alone": copy_only})
  assert results(tmp_path / "copy_only") == expected, "the run from the copy alone gave other results"


# A job at one batch size builds the copy, the next job runs at another, as
# when a user changes -b between jobs: its results are those of its own plain
# load, whether it uses that copy, another or none.
@pytest.mark.parametrize("variant", ["stft256_hop64_initializer", "gemm_transb", "conv_stack"])
@pytest.mark.parametrize("built_at,used_at", [(1, 4), (4, 1)], ids=["built-b1-used-b4", "built-b4-used-b1"])
def test_a_copy_built_at_one_batch_size_gives_another_its_plain_results(
  prepared: dict, tmp_path: pathlib.Path, variant: str, built_at: int, used_at: int
):
  app_data = placed(prepared, variant, tmp_path / "app")
  recordings = prepared["recordings"]
  (app_data / "korvel-cache").write_bytes(b"")
  runs = {f"plain -b {used_at}": run_bn3(app_data, recordings, tmp_path / "plain", used_at)}
  (app_data / "korvel-cache").unlink()
  runs[f"cold -b {built_at}"] = run_bn3(app_data, recordings, tmp_path / "cold", built_at)
  runs[f"warm -b {used_at}"] = run_bn3(app_data, recordings, tmp_path / "warm", used_at)
  assert all(run.returncode == 0 for run in runs.values()), outcomes(runs)
  assert results(tmp_path / "warm") == results(tmp_path / "plain")


def scores(out: pathlib.Path) -> dict[tuple[str, str, str], float]:
  """Confidence per (file, start, species) over the result files in `out`."""
  found = {}
  for path in sorted(out.glob("*.csv")):
    for start, _, latin, _, confidence, file, _ in list(csv.reader(io.StringIO(path.read_text("utf-8"))))[1:]:
      found[(file, start, latin)] = float(confidence)
  return found


def assert_close(other: dict, one: dict, tolerance: float, what: str = "") -> None:
  assert other.keys() == one.keys(), f"{what}: other rows"
  worst = max((abs(other[key] - one[key]) for key in one), default=0.0)
  assert worst <= tolerance + 1e-9, f"{what} differs by {worst}"


# Every form, loaded plain: batches of 1, 4 and 16 give the same scores
# within 1e-4, as birdnet's at its batch sizes; the same job twice, with two
# workers whose readers race, gives the same bytes. The 9 windows of the two
# recordings make, at -b 4, a batch of one recording, one of both and a
# remainder. Results are printed to 4 decimals: one unit of the last digit is
# within the tolerance.
@pytest.mark.parametrize("variant", VARIANTS)
def test_batch_sizes_agree_and_a_job_repeats_to_the_byte(prepared: dict, tmp_path: pathlib.Path, variant: str):
  app_data = placed(prepared, variant, tmp_path / "app")
  (app_data / "korvel-cache").write_bytes(b"")
  runs = {f"-b {b}": run_bn3(app_data, prepared["pair"], tmp_path / f"b{b}", b, threads=2) for b in (1, 4, 16)}
  runs["-b 4 again"] = run_bn3(app_data, prepared["pair"], tmp_path / "b4_again", 4, threads=2)
  assert all(run.returncode == 0 for run in runs.values()), outcomes(runs)
  assert results(tmp_path / "b4") == results(tmp_path / "b4_again"), "the same job gave other bytes"
  one = scores(tmp_path / "b1")
  assert len({key[:2] for key in one}) == 9, "9 windows of two recordings"
  for batch in (4, 16):
    assert_close(scores(tmp_path / f"b{batch}"), one, 1e-4, f"-b {batch} against -b 1")
