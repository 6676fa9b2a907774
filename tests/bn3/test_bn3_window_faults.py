"""bn3 over a job in which the model finds fault with one recording's windows:
NaN scores for it, or an error for any batch that holds its windows. Either
is that recording's trouble alone: the others are analysed and written as if
it were not in the job, and the status stays 0.

The models are make_models.py's --marker models: a window whose loudest
sample passes MARKER is at fault. The recordings are at 32 kHz, so that no
resampling softens the marker."""

from __future__ import annotations

import os
import pathlib
import re
import shutil
import subprocess

import pytest
import soundfile as sf
from support import BN3
from support import app_data as app

FINISHED = re.compile(r"Finished (.+) in \d+\.\d\d seconds")
HEADER = b"Start (s),End (s),Scientific name,Common name,Confidence,File,model\r\n"
MARKED = "e_marked.wav"


def run_bn3(args: list[str], app_data: pathlib.Path, cwd: pathlib.Path) -> subprocess.CompletedProcess[str]:
  env = dict(os.environ, BIRDNET_APP_DATA=str(app_data))
  return subprocess.run([str(BN3), *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=600)


def write_recordings(folder: pathlib.Path) -> None:
  """Six recordings of 4 to 9 s; the fifth has a burst past the marker in every second."""
  folder.mkdir(parents=True)
  for i, name in enumerate(["a.wav", "b.wav", "c.wav", "d.wav", MARKED, "f.wav"]):
    signal = app.tone(32000, 4.0 + i, 800.0 + 300 * i, seed=i)
    if name == MARKED:
      for second in range(int(signal.size / 32000)):
        signal[second * 32000 : second * 32000 + 16] = 0.97
    sf.write(folder / name, signal, 32000, subtype="PCM_16")


@pytest.fixture(scope="module", params=["nan", "fail"])
def job(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory) -> dict:
  """The model for one kind of fault, the full job run once at -t 2, and the
  same job without the marked recording."""
  work = tmp_path_factory.mktemp(f"window_faults_{request.param}")
  app.make_models(work / "app", acoustic_args=["--marker", request.param])
  write_recordings(work / "rec")
  shutil.copytree(work / "rec", work / "rec_without")
  (work / "rec_without" / MARKED).unlink()
  full = run_bn3(["rec", "-o", "out", "-t", "2"], work / "app", work)
  without = run_bn3(["rec_without", "-o", "out_without", "-t", "2"], work / "app", work)
  assert without.returncode == 0, without.stdout + without.stderr
  return {"kind": request.param, "work": work, "full": full}


def test_the_other_recordings_are_written_as_without_it(job: dict) -> None:
  work, full = job["work"], job["full"]
  assert full.returncode == 0, full.stdout + full.stderr
  for name in ["a", "b", "c", "d", "f"]:
    result = f"{name}.BirdNET.results.csv"
    mine = (work / "out" / result).read_bytes()
    assert mine.count(b"\r\n") > 1, f"{name}: detections expected"
    # The File column names the recording by its path as given: rec/ or rec_without/.
    assert mine.replace(b"rec/", b"rec_without/") == (work / "out_without" / result).read_bytes(), name
  finished = [m.group(1) for line in full.stdout.splitlines() if (m := FINISHED.fullmatch(line))]
  others = ["rec/a.wav", "rec/b.wav", "rec/c.wav", "rec/d.wav", "rec/f.wav"]
  assert sorted(finished) == sorted(others + ([f"rec/{MARKED}"] if job["kind"] == "nan" else []))


def test_the_marked_recording_is_reported_as_its_fault_says(job: dict) -> None:
  work, full = job["work"], job["full"]
  lines = full.stdout.splitlines()
  result = work / "out" / "e_marked.BirdNET.results.csv"
  if job["kind"] == "nan":
    # Every window not scored: a header-only result and the not-scored line
    # before its completion line; standard error says which window held sound.
    assert result.read_bytes() == HEADER
    at = lines.index(f"{MARKED}: 3 window(s) of digital silence, not scored")
    assert lines[at + 1].startswith(f"Finished rec/{MARKED} in ")
    assert f"Note: rec/{MARKED}: the acoustic model gave no finite scores for the window at 0.0 s" in full.stderr
    assert "Could not read" not in full.stdout
  else:
    # Its batches fail: no result file, "Could not read" in the final pass,
    # the model's error on standard error.
    assert not result.exists()
    assert lines[-1] == f"Could not read rec/{MARKED}"
    assert f"Note: the acoustic model failed on rec/{MARKED}, left unprocessed: " in full.stderr
  assert not [line for line in lines if "digital silence" in line and MARKED not in line]
