"""bn3-export as hosts and ordinary machines start it, as bn3 is: a cancel by
SIGTERM or SIGINT mid-job, few descriptors, a file-size limit, a host that
closes its end of a pipe; and which results count as without a recording
for one recording, a file list and a folder. Each job must end as the host
expects: published files whole, no temporary file of ours left."""

from __future__ import annotations

import csv
import io
import os
import pathlib
import resource
import signal
import subprocess
import time

import numpy as np
import pytest
import soundfile as sf
from support import BN3_EXPORT as EXPORT

HEADER = ["Start (s)", "End (s)", "Scientific name", "Common name", "Confidence", "File", "model"]


def csv_text(rows: list[list[str]]) -> str:
  out = io.StringIO()
  csv.writer(out, lineterminator="\r\n").writerows([HEADER, *rows])
  return out.getvalue()


def write_job(folder: pathlib.Path, names: list[str]) -> tuple[pathlib.Path, pathlib.Path]:
  """Short recordings with one detection each, and their bn3 results."""
  rec, results = folder / "rec", folder / "results"
  rec.mkdir(parents=True)
  results.mkdir()
  for name in names:
    sf.write(rec / f"{name}.wav", np.zeros(16000 * 3, np.int16), 16000, subtype="PCM_16")
    row = ["0.0", "3.0", "Turdus merula", "Eurasian Blackbird", "0.9000", f"{name}.wav", "birdnet_v3.0"]
    (results / f"{name}.BirdNET.results.csv").write_text(csv_text([row]), encoding="utf-8")
  return rec, results


LABEL_TRACK = "0.0\t3.0\tTurdus merula, Eurasian Blackbird\t0.9000\n"


def export(args: list[str], cwd: pathlib.Path, preexec_fn=None, **streams) -> subprocess.CompletedProcess:
  env = {**os.environ, "BIRDNET_APP_DATA": str(cwd / "no-app")}
  streams = streams or {"capture_output": True}
  return subprocess.run(
    [str(EXPORT), *args], env=env, cwd=cwd, text=True, timeout=300, preexec_fn=preexec_fn, **streams
  )


def temporaries(folder: pathlib.Path) -> list[str]:
  return sorted(p.name for p in folder.rglob("*.tmp"))


@pytest.mark.parametrize("given", ["folder", "one recording", "file list"])
def test_only_a_folder_names_the_results_without_a_recording(tmp_path: pathlib.Path, given: str) -> None:
  rec, results = write_job(tmp_path, ["a", "b", "c"])
  # A result of a recording that is gone, and results of recordings elsewhere.
  (results / "ghost.BirdNET.results.csv").write_text(csv_text([]), encoding="utf-8")
  (tmp_path / "list.txt").write_text(f"{rec / 'b.wav'}\n{rec / 'c.wav'}\n", encoding="utf-8")
  inputs = {"folder": [str(rec)], "one recording": [str(rec / "b.wav")], "file list": ["--file_list", "list.txt"]}
  done = export([*inputs[given], "-o", str(results), "--format", "audacity"], tmp_path)

  exported = {"folder": 3, "one recording": 1, "file list": 2}[given]
  strays = 1 if given == "folder" else 0
  assert done.returncode == 0, done.stderr
  assert done.stderr == (f"No recording for {results / 'ghost.BirdNET.results.csv'}\n" if strays else "")
  assert done.stdout == (
    f"Exported {exported} of {exported} recordings ({exported} detections, 0 clips); 0 without a result, "
    f"{strays} results without a recording, 0 problems\n"
  )


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_signal_cancels_mid_job_leaving_published_files_whole_and_no_temporary_file(
  tmp_path: pathlib.Path, sig: signal.Signals
) -> None:
  # Three good recordings first, then many whose results are no bn3 results:
  # each of those is reported on standard error, which the host here doesn't
  # read until the end. The export blocks on that pipe long before its end,
  # with the good ones' label tracks published and the job's tables still in
  # their temporary files, however fast the machine.
  rec, results = write_job(tmp_path, ["a0", "a1", "a2"])
  deep = rec / ("x" * 200) / ("y" * 200)
  deep.mkdir(parents=True)
  for i in range(600):
    (deep / f"b{i:04d}.wav").touch()
    (results / f"b{i:04d}.BirdNET.results.csv").write_text("not,a,result\n", encoding="utf-8")
  out = tmp_path / "out"
  proc = subprocess.Popen(
    [str(EXPORT), str(rec), "-o", str(results), "--to", str(out), "--format", "audacity", "combined", "kaleidoscope"],
    env={**os.environ, "BIRDNET_APP_DATA": str(tmp_path / "no-app")},
    stdout=subprocess.PIPE,
    stderr=subprocess.PIPE,
    start_new_session=True,
  )
  tracks = [out / f"a{i}.BirdNET.results.txt" for i in range(3)]
  try:
    deadline = time.monotonic() + 120
    while not (all(t.exists() for t in tracks) and len(temporaries(out)) == 4):
      assert proc.poll() is None, "the export ended before it could be cancelled"
      assert time.monotonic() < deadline, f"never mid-job: {temporaries(out) if out.exists() else None}"
      time.sleep(0.01)
    proc.send_signal(sig)
    # Standard error stays unread until the end: the job can't go on meanwhile.
    returncode = proc.wait(timeout=60)
    stdout = proc.stdout.read().decode()
  finally:
    if proc.poll() is None:
      os.killpg(proc.pid, signal.SIGKILL)
      proc.wait()
    proc.stdout.close()
    proc.stderr.close()

  assert (returncode, stdout) == (130, "Cancelled\n")
  assert temporaries(out) == []
  assert sorted(p.name for p in out.iterdir()) == [t.name for t in tracks]
  for track in tracks:
    assert track.read_text(encoding="utf-8") == LABEL_TRACK


@pytest.mark.parametrize(("soft", "hard"), [(16, None), (16, 16)], ids=["soft limit", "hard limit"])
def test_few_descriptors_still_write_every_file(tmp_path: pathlib.Path, soft: int, hard: int | None) -> None:
  # A soft limit is raised to the hard one, as bn3 raises it; at a hard limit
  # this low a recording's own file waits for the publisher's batch to free
  # its descriptors. Every write once failed with "Too many open files".
  names = [f"r{i:02d}" for i in range(40)]
  rec, results = write_job(tmp_path, names)

  def limited() -> None:
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard or resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

  done = export(
    [str(rec), "-o", str(results), "--to", "out", "--format", "raven", "audacity", "combined", "kaleidoscope"],
    tmp_path,
    limited,
  )
  assert done.returncode == 0, done.stderr[-2000:]
  assert done.stdout.startswith("Exported 40 of 40 recordings (40 detections, 0 clips)"), done.stdout
  assert len(list((tmp_path / "out").iterdir())) == 2 * 40 + 4
  assert temporaries(tmp_path / "out") == []


def test_a_file_size_limit_drops_the_job_tables_whole_and_reports_each_once(tmp_path: pathlib.Path) -> None:
  # Each label track fits in the limit, the job's tables don't. SIGXFSZ once
  # ended the export at the first write past the limit; ignored, the tables
  # were published cut off mid-row, with a report for every later recording.
  names = [f"r{i:02d}" for i in range(60)]
  rec, results = write_job(tmp_path, names)
  limit = 2048
  done = export(
    [str(rec), "-o", str(results), "--to", "out", "--format", "audacity", "combined", "kaleidoscope"],
    tmp_path,
    lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)),
  )
  out = tmp_path / "out"
  assert done.returncode == 1
  tables = ["Kaleidoscope.csv", "CombinedTable.csv", "SelectionTable.txt", "SelectionTable.list.txt"]
  assert sorted(line for line in done.stderr.splitlines() if "File too large" in line) == sorted(
    f"filesystem error: cannot write: File too large [out/BirdNET_{table}]" for table in tables
  ), done.stderr
  assert done.stdout.startswith("Exported 0 of 60 recordings (0 detections, 0 clips)"), done.stdout
  assert sorted(p.name for p in out.iterdir()) == [f"{n}.BirdNET.results.txt" for n in names]
  assert all(p.read_text(encoding="utf-8") == LABEL_TRACK for p in out.iterdir())
  assert temporaries(out) == []


@pytest.mark.parametrize("closed", ["stdout", "stderr"])
def test_a_host_that_closes_its_end_of_a_pipe_does_not_stop_the_job(tmp_path: pathlib.Path, closed: str) -> None:
  # SIGPIPE once ended the export at its first report, half-way through.
  names = [f"r{i:02d}" for i in range(30)]
  rec, results = write_job(tmp_path, names)
  (rec / "a_lost.wav").write_bytes((rec / "r00.wav").read_bytes())  # no result: reported first
  proc = subprocess.Popen(
    [str(EXPORT), str(rec), "-o", str(results), "--to", "out", "--format", "audacity", "combined"],
    cwd=tmp_path,
    env={**os.environ, "BIRDNET_APP_DATA": str(tmp_path / "no-app")},
    stdout=subprocess.PIPE,
    stderr=subprocess.PIPE,
  )
  getattr(proc, closed).close()
  kept = proc.stderr if closed == "stdout" else proc.stdout
  kept.read()
  kept.close()
  assert proc.wait(timeout=300) == 1  # one recording without a result
  out = tmp_path / "out"
  assert all((out / f"{n}.BirdNET.results.txt").read_text(encoding="utf-8") == LABEL_TRACK for n in names)
  assert (out / "BirdNET_CombinedTable.csv").read_text(encoding="utf-8").count("\n") == 31
