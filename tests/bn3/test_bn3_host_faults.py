"""bn3 as hosts and ordinary machines start it: standard streams left closed,
a FIFO among the recordings, recorders that reuse file names, a cancel, a
folder it may not list, settings no prediction takes, and few descriptors.
Each job must end as the host expects, with whole result files and nothing
of ours left in TMPDIR."""

from __future__ import annotations

import os
import pathlib
import re
import resource
import shutil
import signal
import subprocess
import tempfile

import pytest
import soundfile as sf
from support import BN3, BN3_CLUSTER
from support import app_data as app
from support.cancel import signal_after_first_result, write_long_silence

HEADER = b"Start (s),End (s),Scientific name,Common name,Confidence,File,model\r\n"
LOADING = "Loading BirdNET V3.0 (downloads ~570 MB on first use)"
FINISHED = re.compile(r"Finished (.+) in \d+\.\d\d seconds")


def run_bn3(
  args: list[str], app_data: pathlib.Path, cwd: pathlib.Path, tmpdir: pathlib.Path | None = None, preexec_fn=None
) -> subprocess.CompletedProcess[str]:
  env = dict(os.environ, BIRDNET_APP_DATA=str(app_data))
  if tmpdir is not None:
    env["TMPDIR"] = str(tmpdir)
  return subprocess.run(
    [str(BN3), *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=600, preexec_fn=preexec_fn
  )


def lines_of(stdout: str) -> list[str]:
  return [line for line in stdout.splitlines() if not line.startswith("Memory:")]


def check_whole(path: pathlib.Path) -> None:
  """A result file of the header and detection rows of its own recording only."""
  data = path.read_bytes()
  assert data.startswith(HEADER) and data.endswith(b"\r\n"), path
  name = path.name.replace(".BirdNET.results.csv", ".wav")
  for record in data[len(HEADER) :].split(b"\r\n")[:-1]:
    assert record.endswith(f",{name},birdnet_v3.0".encode()), (path, record)


@pytest.fixture(scope="module")
def models(tmp_path_factory: pytest.TempPathFactory) -> dict[str, pathlib.Path]:
  root = tmp_path_factory.mktemp("models")
  app.make_models(root / "plain")
  # Every third species NaN: a note on standard error for every recording.
  app.make_models(root / "noting", acoustic_args=["--non-finite", "nan"])
  return {"plain": root / "plain", "noting": root / "noting"}


def short_recordings(folder: pathlib.Path, n: int) -> None:
  folder.mkdir(parents=True)
  samples = app.tone(16000, 0.5, 2000.0, seed=1)
  for i in range(n):
    sf.write(folder / f"r{i:04d}.wav", samples, 16000, subtype="PCM_16")


@pytest.mark.parametrize(("stream", "model"), [(1, "plain"), (2, "noting")], ids=["stdout", "stderr"])
def test_a_closed_standard_stream_never_writes_into_a_result_file(
  models: dict[str, pathlib.Path], tmp_path: pathlib.Path, stream: int, model: str
) -> None:
  # The freed descriptor was taken by a result's temporary file, and the
  # console lines (or the library's notes) went on into it.
  short_recordings(tmp_path / "many", 300)

  def closed_and_limited() -> None:
    resource.setrlimit(resource.RLIMIT_NOFILE, (128, 128))
    os.close(stream)

  done = run_bn3(["many", "-o", "out", "-t", "1"], models[model], tmp_path, preexec_fn=closed_and_limited)

  assert done.returncode == 0
  results = sorted((tmp_path / "out").iterdir())
  assert len(results) == 300
  for path in results:
    check_whole(path)
  # The other stream is written as ever.
  assert ("Found 300 files to analyze" in done.stdout) == (stream != 1)


def test_a_host_that_stops_reading_does_not_stop_the_job(
  models: dict[str, pathlib.Path], tmp_path: pathlib.Path
) -> None:
  # SIGPIPE once ended the job at its next line, with half its results.
  short_recordings(tmp_path / "many", 50)
  bn3 = subprocess.Popen(
    [str(BN3), "many", "-o", "out", "-t", "1"],
    cwd=tmp_path,
    env=dict(os.environ, BIRDNET_APP_DATA=str(models["plain"])),
    stdout=subprocess.PIPE,
    stderr=subprocess.DEVNULL,
  )
  bn3.stdout.close()
  assert bn3.wait(timeout=600) == 0
  results = sorted((tmp_path / "out").iterdir())
  assert len(results) == 50
  for path in results:
    check_whole(path)


@pytest.mark.parametrize("fifo", ["a_live.wav", "m_live.wav"], ids=["first", "between"])
def test_a_fifo_named_like_a_recording_is_not_read_and_holds_nothing_up(
  models: dict[str, pathlib.Path], tmp_path: pathlib.Path, fifo: str
) -> None:
  rec = tmp_path / "rec"
  rec.mkdir()
  for i, name in enumerate(["b.wav", "d.wav"]):
    sf.write(rec / name, app.tone(16000, 2.0, 1500.0 + 500 * i, seed=i), 16000, subtype="PCM_16")
  os.mkfifo(rec / fifo)

  done = run_bn3(["rec", "-o", "out", "-t", "2"], models["plain"], tmp_path)

  assert done.returncode == 0, done.stdout + done.stderr
  lines = lines_of(done.stdout)
  assert lines[:2] == ["Found 3 files to analyze", LOADING]
  assert sorted(FINISHED.fullmatch(line).group(1) for line in lines[2:4]) == ["rec/b.wav", "rec/d.wav"]
  assert lines[4:] == [f"Could not read rec/{fifo}"]
  assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["b.BirdNET.results.csv", "d.BirdNET.results.csv"]

  # The plan gives it to no task either: a task would pass over it for ever.
  plan = subprocess.run(
    [str(BN3_CLUSTER), "plan", "rec", "-o", "cluster_out", "--tasks", "2"],
    cwd=tmp_path,
    capture_output=True,
    text=True,
    timeout=60,
    env=dict(os.environ, BIRDNET_APP_DATA=str(models["plain"])),
  )
  assert plan.returncode == 0, plan.stdout + plan.stderr
  assert plan.stdout.splitlines()[:2] == ["Found 3 files to analyze", f"Could not read rec/{fifo}"]
  listed = [
    line for k in range(2) for line in (tmp_path / "cluster_out/.cluster" / f"list_{k}").read_text().splitlines()
  ]
  assert sorted(pathlib.Path(p).name for p in listed) == ["b.wav", "d.wav"]


def test_recordings_sharing_a_result_name_give_the_later_ones_result(
  models: dict[str, pathlib.Path], tmp_path: pathlib.Path
) -> None:
  # site_a's long recording finishes after site_b's short one; the result
  # once was that of whichever finished last.
  (tmp_path / "rec/site_a").mkdir(parents=True)
  (tmp_path / "rec/site_b").mkdir(parents=True)
  sf.write(tmp_path / "rec/site_a/dawn.wav", app.tone(16000, 60.0, 2500.0, seed=1), 16000, subtype="PCM_16")
  sf.write(tmp_path / "rec/site_b/dawn.flac", app.tone(16000, 3.0, 4000.0, seed=2), 16000, subtype="PCM_16")

  outcomes = set()
  for run in range(3):
    done = run_bn3(["rec", "-o", f"out{run}", "-t", "2", "--min_conf", "0"], models["plain"], tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    finished = sorted(m.group(1) for line in done.stdout.splitlines() if (m := FINISHED.fullmatch(line)))
    assert finished == ["rec/site_a/dawn.wav", "rec/site_b/dawn.flac"]
    data = (tmp_path / f"out{run}" / "dawn.BirdNET.results.csv").read_bytes()
    records = data[len(HEADER) :].split(b"\r\n")[:-1]
    assert records and all(r.endswith(b",dawn.flac,birdnet_v3.0") for r in records), records[:3]
    outcomes.add(data)
  assert len(outcomes) == 1


@pytest.fixture(scope="module")
def slow_job(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
  """A job still busy after its first result, which has logged something by
  then: an unreadable recording, read first."""
  root = tmp_path_factory.mktemp("slow")
  app.make_models(root / "app_data", cost="realistic")
  (root / "rec").mkdir()
  (root / "rec/a_corrupt.wav").write_bytes(b"RIFF\x10\x00\x00\x00WAVEjunk" + bytes(range(256)) * 4)
  # Short recordings, one of which finishes first, beside one whose hours of
  # windows no machine scores before the signal lands, on any number of cores.
  for i in range(3):
    sf.write(root / "rec" / f"short{i}.wav", app.tone(16000, 9, 1000.0 + 200 * i, seed=i), 16000, subtype="PCM_16")
  write_long_silence(root / "rec" / "long.wav", hours=6)
  return root


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_cancelled_job_leaves_nothing_in_tmpdir(slow_job: pathlib.Path, sig: signal.Signals) -> None:
  tmpdir = pathlib.Path(tempfile.mkdtemp(prefix=f"cancel-{sig.name}-", dir=slow_job))
  env = dict(os.environ, BIRDNET_APP_DATA=str(slow_job / "app_data"), TMPDIR=str(tmpdir))
  out = slow_job / f"out-{sig.name}"
  run = signal_after_first_result([str(BN3), "rec", "-o", str(out), "-t", "2"], sig, env, 30, slow_job, settle=0.3)

  assert run.before[-1:] and run.before[-1].startswith("Finished"), run.before
  assert run.returncode == 130 and run.after.splitlines()[-1] == "Cancelled"
  assert list(tmpdir.iterdir()) == []


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("runuser"), reason="needs root to run bn3 as nobody")
def test_a_folder_that_cant_be_listed_is_named(models: dict[str, pathlib.Path]) -> None:
  # Under TMPDIR, which every account may enter; pytest's own folders are private.
  work = pathlib.Path(tempfile.mkdtemp(prefix="unlisted-"))
  try:
    work.chmod(0o777)
    shutil.copytree(models["plain"], work / "app")
    (work / "rec/private").mkdir(parents=True)
    sf.write(work / "rec/a.wav", app.tone(16000, 2.0, 1500.0, seed=1), 16000, subtype="PCM_16")
    sf.write(work / "rec/private/b.wav", app.tone(16000, 2.0, 2500.0, seed=2), 16000, subtype="PCM_16")
    (work / "rec/private").chmod(0o700)  # root's, and nobody is not root
    env = dict(os.environ, BIRDNET_APP_DATA=str(work / "app"), HOME=str(work))
    done = subprocess.run(
      ["runuser", "-u", "nobody", "--", str(BN3), "rec", "-o", "out"],
      cwd=work,
      env=env,
      capture_output=True,
      text=True,
      timeout=600,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert lines_of(done.stdout)[0] == "Found 1 files to analyze"
    assert "Note: could not list rec/private: Permission denied; its recordings are not analysed\n" in done.stderr
  finally:
    shutil.rmtree(work)


REFUSED = [
  (["--fmin", "15000"], "band-pass frequencies must be in [0, 15000] with fmin < fmax"),
  (["--fmin", "20000"], "band-pass frequencies must be in [0, 15000] with fmin < fmax"),
  (["--fmax", "20000"], "band-pass frequencies must be in [0, 15000] with fmin < fmax"),
  (["--audio_speed", "0"], "speed must be in [0.01, 100]"),
  (["--audio_speed", "1000"], "speed must be in [0.01, 100]"),
  (["--min_conf", "nan"], "default_confidence_threshold is NaN"),
]


@pytest.mark.parametrize(("options", "problem"), REFUSED, ids=[" ".join(o) for o, _ in REFUSED])
def test_settings_no_prediction_takes_are_refused_before_the_model_loads(
  tmp_path: pathlib.Path, options: list[str], problem: str
) -> None:
  # An app-data folder without models: loading would start the download.
  sf.write(tmp_path / "one.wav", app.tone(16000, 1.0, 2000.0, seed=1), 16000)
  (tmp_path / "tmp").mkdir()
  (tmp_path / "no_models").mkdir()
  done = run_bn3(["one.wav", "-o", "out", *options], tmp_path / "no_models", tmp_path, tmpdir=tmp_path / "tmp")

  assert done.returncode == 1, done.stdout + done.stderr
  refusal = f"BirdNET V3.0 stopped: invalid prediction settings: {problem}"
  assert lines_of(done.stdout) == ["Found 1 files to analyze", refusal]
  assert list((tmp_path / "no_models").iterdir()) == [] and list((tmp_path / "tmp").iterdir()) == []

  # bn3-cluster refuses them before it writes an array whose every task fails.
  (tmp_path / "cluster_out").mkdir()
  sbatch = subprocess.run(
    [str(BN3_CLUSTER), "sbatch", "-o", "cluster_out", "--bn3", str(BN3), "--", *options],
    cwd=tmp_path,
    capture_output=True,
    text=True,
    timeout=60,
  )
  assert sbatch.returncode == 2
  assert sbatch.stderr.endswith(f"bn3-cluster: error: bn3 option: invalid prediction settings: {problem}\n")
  assert list((tmp_path / "cluster_out").iterdir()) == []


def test_the_result_writer_waits_for_descriptors_as_the_readers_do(
  models: dict[str, pathlib.Path], tmp_path: pathlib.Path
) -> None:
  # With descriptors for few files beside the readers', results once failed
  # with "Too many open files" while the readers waited theirs out (28 of
  # 43 at this limit, on 15 cores).
  (tmp_path / "rec").mkdir()
  for i in range(43):
    sf.write(tmp_path / "rec" / f"r{i:02d}.flac", app.tone(48000, 20.0, 2000.0 + 50 * i, seed=i), 48000)
  done = run_bn3(
    ["rec", "-o", "out", "-t", "15"],
    models["plain"],
    tmp_path,
    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (20, 20)),
  )
  assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]
  assert "Could not write" not in done.stdout
  assert len([line for line in done.stdout.splitlines() if FINISHED.fullmatch(line)]) == 43
  assert len(list((tmp_path / "out").iterdir())) == 43
