"""bn3 end to end: the real program on small generated models and real audio
files of several formats, with the console lines and files the host reads."""

from __future__ import annotations

import base64
import csv
import fcntl
import io
import os
import pathlib
import re
import resource
import shutil
import signal
import subprocess
import time

import pytest
import soundfile as sf
from support import BN3
from support import app_data as app
from support.cancel import signal_after_first_result, write_long_silence

HEADER = ["Start (s)", "End (s)", "Scientific name", "Common name", "Confidence", "File", "model"]
LOADING = "Loading BirdNET V3.0 (downloads ~570 MB on first use)"
MEMORY = re.compile(r"Memory: \d+ GB, \d+\.\d GB free")
FINISHED = re.compile(r"Finished (.+) in \d+\.\d\d seconds")
GOOD = ["a/dawn.wav", "b/dawn.flac", "c/marsh.ogg", "c/wood.mp3", "d/night.opus", "d/pond.aiff"]


def run_bn3(args: list[str], app_data: pathlib.Path, cwd: pathlib.Path) -> subprocess.CompletedProcess[str]:
  env = dict(os.environ, BIRDNET_APP_DATA=str(app_data))
  return subprocess.run([str(BN3), *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=600)


def lines_of(stdout: str) -> list[str]:
  """Console lines, with the machine-dependent memory line checked and dropped."""
  lines = stdout.splitlines()
  memory = [i for i, line in enumerate(lines) if line.startswith("Memory:")]
  for i in memory:
    assert MEMORY.fullmatch(lines[i]), lines[i]
    assert lines[i + 1] == LOADING, "the memory line comes right before the loading line"
  return [line for i, line in enumerate(lines) if i not in memory]


def read_result(path: pathlib.Path) -> list[list[str]]:
  """A complete result file: UTF-8, CR LF after every record, the header first."""
  data = path.read_bytes()
  assert data.endswith(b"\r\n"), f"{path} is cut short"
  rows = list(csv.reader(io.StringIO(data.decode("utf-8"), newline="")))
  assert rows[0] == HEADER, path
  return rows[1:]


def check_detections(rows: list[list[str]], file_names: set[str], min_conf: float) -> None:
  labels = {tuple(label.split("_", 1)) for label in app.acoustic_labels()}
  for start, end, latin, common, confidence, file, tag in rows:
    assert re.fullmatch(r"\d+\.\d", start) and re.fullmatch(r"\d+\.\d", end), (start, end)
    assert float(start) % 3 == 0 and 0 < float(end) - float(start) <= 3, (start, end)
    assert (latin, common) in labels
    assert re.fullmatch(r"[01]\.\d{4}", confidence) and float(confidence) >= min_conf - 5e-5, confidence
    assert file in file_names and tag == "birdnet_v3.0"


@pytest.fixture(scope="module")
def app_data(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
  root = tmp_path_factory.mktemp("app_data")
  app.make_models(root)
  # Until the entry and the model library are built there is nothing to run.
  help_run = run_bn3(["--help"], root, root)
  if help_run.returncode != 0:
    pytest.skip("the bn3 entry is not built yet")
  probe = run_bn3(["--taxonomy", str(root / "probe.txt")], root, root)
  if "not built yet" in probe.stderr:
    pytest.skip("the model library is not built yet")
  return root


@pytest.fixture()
def recordings(tmp_path: pathlib.Path) -> pathlib.Path:
  app.make_recordings(tmp_path / "rec")
  return tmp_path


def test_folder_analysis_writes_a_result_per_recording(app_data: pathlib.Path, recordings: pathlib.Path) -> None:
  done = run_bn3(["rec", "-o", "out", "-t", "2", "--min_conf", "0.2"], app_data, recordings)

  assert done.returncode == 0, done.stderr
  lines = lines_of(done.stdout)
  assert lines[:2] == ["Found 8 files to analyze", LOADING]
  # Two workers: completion order is the library's; everything else is fixed.
  body = lines[2:]
  assert body[-1] == "Could not read rec/d/corrupt.wav"
  finished = [FINISHED.fullmatch(line).group(1) for line in body[:-1] if FINISHED.fullmatch(line)]
  assert sorted(finished) == sorted([f"rec/{p}" for p in GOOD] + ["rec/d/silent.wav"])
  # Digital silence is scored, as birdnet scores it: this model gives numbers there.
  assert not [line for line in body if "digital silence" in line]
  assert len(body) == len(finished) + 1

  out = recordings / "out"
  # The two dawn recordings share one result file; the corrupt one gets none.
  assert sorted(p.name for p in out.iterdir()) == sorted(
    f"{stem}.BirdNET.results.csv" for stem in ["dawn", "marsh", "wood", "night", "pond", "silent"]
  )
  for stem, names in [
    ("dawn", {"dawn.wav", "dawn.flac"}),
    ("marsh", {"marsh.ogg"}),
    ("wood", {"wood.mp3"}),
    ("night", {"night.opus"}),
    ("pond", {"pond.aiff"}),
  ]:
    rows = read_result(out / f"{stem}.BirdNET.results.csv")
    assert rows, f"{stem}: a tone over noise scores above 0.2 for some species of the generated model"
    check_detections(rows, names, 0.2)
    assert len({row[5] for row in rows}) == 1, "one recording per file"


def test_file_list_then_skipping_what_is_done(app_data: pathlib.Path, recordings: pathlib.Path) -> None:
  (recordings / "list.txt").write_text(
    "\ufeffrec/a/dawn.wav\r\n  rec/nope.wav \r\n\r\nrec/d/corrupt.wav\r\n./rec//a/dawn.wav\r\n", encoding="utf-8"
  )

  first = run_bn3(["--file_list", "list.txt", "-o", "out", "-t", "1"], app_data, recordings)

  assert first.returncode == 0, first.stderr
  lines = lines_of(first.stdout)
  assert lines[:3] == ["Not found, skipped: rec/nope.wav", "Found 3 files to analyze", LOADING]
  # Both spellings reach the library, which analyses a recording named twice once.
  assert [FINISHED.fullmatch(line).group(1) for line in lines[3:-1]] == ["rec/a/dawn.wav"]
  assert lines[-1] == "Could not read rec/d/corrupt.wav"
  check_detections(read_result(recordings / "out" / "dawn.BirdNET.results.csv"), {"dawn.wav"}, 0.1)

  again = run_bn3(["--file_list", "list.txt", "-o", "out", "--skip_existing_results"], app_data, recordings)

  assert again.returncode == 0, again.stderr
  assert lines_of(again.stdout) == [
    "Not found, skipped: rec/nope.wav",
    "Found 3 files to analyze",
    "Skipping 2 already analysed",
    LOADING,
    "Could not read rec/d/corrupt.wav",
  ]


def test_names_that_the_file_system_or_the_console_cant_take_as_they_are(
  app_data: pathlib.Path, tmp_path: pathlib.Path
) -> None:
  # A stem of 236 bytes makes a result name over 255 bytes: that recording
  # fails alone. A newline in a name must not forge a console line. A link
  # planted at the temporary name earlier versions used is left alone.
  long_name = "l" * 236 + ".wav"
  forging = "x\nFinished y.wav in 1 seconds.wav"
  (tmp_path / "rec").mkdir()
  for name in ["a.wav", long_name, forging]:
    sf.write(tmp_path / "rec" / name, app.tone(16000, 3.0, 2000.0, seed=7), 16000, subtype="PCM_16")
  out = tmp_path / "out"
  out.mkdir()
  (tmp_path / "victim.txt").write_text("victim", encoding="utf-8")
  (out / "a.BirdNET.results.tmp").symlink_to("../victim.txt")

  done = run_bn3(["rec", "-o", "out", "-t", "2"], app_data, tmp_path)

  assert done.returncode == 1, "a recording was left without its result file"
  lines = lines_of(done.stdout)
  assert lines[:2] == ["Found 3 files to analyze", LOADING]
  body = lines[2:]
  assert len(body) == 3, body
  assert f"Could not write the result file of rec/{long_name}: File name too long" in body
  finished = {FINISHED.fullmatch(line).group(1) for line in body if FINISHED.fullmatch(line)}
  assert finished == {"rec/a.wav", "rec/x\\nFinished y.wav in 1 seconds.wav"}

  assert sorted(p.name for p in out.iterdir()) == sorted(
    ["a.BirdNET.results.csv", "a.BirdNET.results.tmp", "x\nFinished y.wav in 1 seconds.BirdNET.results.csv"]
  )
  assert not (out / "a.BirdNET.results.csv").is_symlink()
  assert (out / "a.BirdNET.results.tmp").readlink() == pathlib.Path("../victim.txt")
  assert (tmp_path / "victim.txt").read_text(encoding="utf-8") == "victim"
  rows = read_result(out / "x\nFinished y.wav in 1 seconds.BirdNET.results.csv")
  assert {row[5] for row in rows} <= {forging}, "the result file keeps the name as it is"


def test_only_a_regular_file_is_a_result_and_one_that_cant_be_written_fails_the_job(
  app_data: pathlib.Path, recordings: pathlib.Path
) -> None:
  # A folder in one result's place once gave "Could not write" and status 0,
  # the final pass taking the folder for the result. A pipe there is no
  # result either: skipping analyses its recording, whose result replaces it.
  out = recordings / "out"
  (out / "marsh.BirdNET.results.csv" / "inside").mkdir(parents=True)
  os.mkfifo(out / "wood.BirdNET.results.csv")
  (out / "pond.BirdNET.results.csv").write_bytes(b"from an earlier job\r\n")

  done = run_bn3(["rec", "-o", "out", "-t", "2", "--skip_existing_results"], app_data, recordings)

  assert done.returncode == 1, "rec/c/marsh.ogg was left without its result file"
  lines = lines_of(done.stdout)
  assert lines[:3] == ["Found 8 files to analyze", "Skipping 1 already analysed", LOADING]
  assert "Could not write the result file of rec/c/marsh.ogg: Is a directory" in lines
  finished = sorted(FINISHED.fullmatch(line).group(1) for line in lines if FINISHED.fullmatch(line))
  assert finished == ["rec/a/dawn.wav", "rec/b/dawn.flac", "rec/c/wood.mp3", "rec/d/night.opus", "rec/d/silent.wav"]
  assert lines[-1] == "Could not read rec/d/corrupt.wav"
  assert (out / "marsh.BirdNET.results.csv" / "inside").is_dir()
  assert sorted(p.name for p in out.iterdir()) == sorted(
    f"{stem}.BirdNET.results.csv" for stem in ["dawn", "marsh", "wood", "night", "pond", "silent"]
  )
  check_detections(read_result(out / "wood.BirdNET.results.csv"), {"wood.mp3"}, 0.1)


def test_a_host_that_moves_each_result_away_on_its_line_gets_one_line_per_recording(
  app_data: pathlib.Path, tmp_path: pathlib.Path
) -> None:
  # The final pass once took a moved result for a missing one, printed a
  # second completion line and left a header-only file in its place.
  (tmp_path / "rec").mkdir()
  for i in range(12):
    sf.write(tmp_path / "rec" / f"r{i:02d}.wav", app.tone(16000, 2.0, 1000.0 + 100 * i, seed=i), 16000)
  (tmp_path / "taken").mkdir()
  env = dict(os.environ, BIRDNET_APP_DATA=str(app_data))
  bn3 = subprocess.Popen(
    [str(BN3), "rec", "-o", "out", "-t", "2"], cwd=tmp_path, env=env, stdout=subprocess.PIPE, text=True
  )
  finished = []
  for line in bn3.stdout:
    if match := FINISHED.fullmatch(line.rstrip("\n")):
      finished.append(match.group(1))
      name = pathlib.Path(match.group(1)).stem + ".BirdNET.results.csv"
      (tmp_path / "out" / name).rename(tmp_path / "taken" / name)
  assert bn3.wait(timeout=600) == 0
  assert sorted(finished) == [f"rec/r{i:02d}.wav" for i in range(12)]
  assert list((tmp_path / "out").iterdir()) == []
  for taken in (tmp_path / "taken").iterdir():
    check_detections(read_result(taken), {taken.name.replace(".BirdNET.results.csv", ".wav")}, 0.1)


def with_open_file_limit(soft: int, hard: int):
  return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_an_open_file_limit_of_256_is_enough_for_1500_recordings(
  app_data: pathlib.Path, tmp_path: pathlib.Path
) -> None:
  # Each result waiting for its publishing batch once kept its descriptor,
  # until the readers could open no recording: most were reported
  # unreadable or unwritten.
  (tmp_path / "rec").mkdir()
  samples = app.tone(16000, 0.5, 2000.0, seed=1)
  for i in range(1500):
    sf.write(tmp_path / "rec" / f"r{i:04d}.wav", samples, 16000, subtype="PCM_16")
  env = dict(os.environ, BIRDNET_APP_DATA=str(app_data))
  done = subprocess.run(
    [str(BN3), "rec", "-o", "out"],
    cwd=tmp_path,
    env=env,
    capture_output=True,
    text=True,
    timeout=600,
    preexec_fn=with_open_file_limit(256, 256),
  )
  assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]
  lines = lines_of(done.stdout)
  assert lines[:2] == ["Found 1500 files to analyze", LOADING]
  assert len(lines) == 1502 and all(FINISHED.fullmatch(line) for line in lines[2:]), lines[:10]
  assert len(list((tmp_path / "out").iterdir())) == 1500


def test_the_soft_open_file_limit_is_raised_to_the_hard_one_before_any_command(
  app_data: pathlib.Path, tmp_path: pathlib.Path
) -> None:
  # bn3 waits on a file list that is a named pipe, after its start.
  sf.write(tmp_path / "one.wav", app.tone(16000, 1.0, 2000.0, seed=1), 16000)
  os.mkfifo(tmp_path / "list.txt")
  env = dict(os.environ, BIRDNET_APP_DATA=str(app_data))
  bn3 = subprocess.Popen(
    [str(BN3), "--file_list", "list.txt", "-o", "out"],
    cwd=tmp_path,
    env=env,
    stdout=subprocess.PIPE,
    text=True,
    preexec_fn=with_open_file_limit(256, 4096),
  )
  try:
    limits = ""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
      limits = pathlib.Path(f"/proc/{bn3.pid}/limits").read_text()
      if re.search(r"^Max open files +4096 +4096 ", limits, re.M):
        break
      time.sleep(0.05)
  finally:
    (tmp_path / "list.txt").write_text("one.wav\n", encoding="utf-8")
  out, _ = bn3.communicate(timeout=600)
  assert re.search(r"^Max open files +4096 +4096 ", limits, re.M), limits
  assert bn3.returncode == 0 and "Finished one.wav" in out


def test_a_hostile_header_fails_its_recording_alone(app_data: pathlib.Path, tmp_path: pathlib.Path) -> None:
  # 46 bytes claiming 2^31 - 1 Hz once asked for a 26 GB buffer, and the
  # std::bad_alloc stopped the whole job, the retry with it.
  (tmp_path / "in").mkdir()
  (tmp_path / "in" / "min_rate.wav").write_bytes(
    base64.b64decode("UklGRiYAAABXQVZFZm10IBAAAAABAAEA////f/7///8CABAAZGF0YQIAAAAAEA==")
  )
  sf.write(tmp_path / "in" / "good.wav", app.tone(32000, 10.0, 1500.0, seed=3), 32000, subtype="PCM_16")

  done = run_bn3(["in", "-o", "out", "-t", "2"], app_data, tmp_path)

  assert done.returncode == 0, done.stderr
  lines = lines_of(done.stdout)
  assert lines[:2] == ["Found 2 files to analyze", LOADING]
  assert FINISHED.fullmatch(lines[2]).group(1) == "in/good.wav"
  assert lines[3:] == ["Could not read in/min_rate.wav"]
  assert [p.name for p in (tmp_path / "out").iterdir()] == ["good.BirdNET.results.csv"]
  read_result(tmp_path / "out" / "good.BirdNET.results.csv")


def test_names_apart_stay_apart_on_the_console(app_data: pathlib.Path, tmp_path: pathlib.Path) -> None:
  # A line break and a backslash followed by "n" are escaped differently.
  (tmp_path / "rec").mkdir()
  for name in ["a\nb.wav", "c\\nd.wav"]:
    sf.write(tmp_path / "rec" / name, app.tone(16000, 3.0, 2000.0, seed=7), 16000, subtype="PCM_16")

  done = run_bn3(["rec", "-o", "out", "-t", "1"], app_data, tmp_path)

  assert done.returncode == 0, done.stderr
  finished = [FINISHED.fullmatch(line).group(1) for line in lines_of(done.stdout)[2:]]
  assert sorted(finished) == ["rec/a\\nb.wav", "rec/c\\\\nd.wav"]


def test_a_tree_of_folder_links_is_walked_once_per_folder(app_data: pathlib.Path, tmp_path: pathlib.Path) -> None:
  # L0 ... L17, each with two links to the next: 2^17 paths to one recording.
  for k in range(18):
    (tmp_path / f"L{k}").mkdir()
  for k in range(17):
    for link in "ab":
      (tmp_path / f"L{k}" / link).symlink_to(f"../L{k + 1}")
  sf.write(tmp_path / "L17" / "deep.wav", app.tone(16000, 0.1, 2000.0, seed=1), 16000, subtype="PCM_16")

  done = run_bn3(["L0", "-o", "out"], app_data, tmp_path)

  assert done.returncode == 0, done.stderr
  lines = lines_of(done.stdout)
  assert lines[0] == "Found 1 files to analyze"
  assert [FINISHED.fullmatch(line).group(1) for line in lines[2:]] == ["L0" + "/a" * 17 + "/deep.wav"]


def test_nothing_to_do_never_loads_the_model(recordings: pathlib.Path, tmp_path: pathlib.Path) -> None:
  # An empty app-data folder: loading would have to download, and must not be tried.
  (recordings / "empty").mkdir()
  done = run_bn3(["empty", "-o", "out/new"], tmp_path / "no-models", recordings)
  assert (done.returncode, done.stdout) == (0, "Found 0 files to analyze\n"), done.stderr
  assert (recordings / "out" / "new").is_dir()


def test_the_librarys_notes_reach_standard_error_as_they_did(app_data: pathlib.Path, tmp_path: pathlib.Path) -> None:
  """The model library once printed its download lines itself; bn3's console
  prints them now, byte for byte as before: here the note of waiting for
  another process that holds a model file's download lock."""
  app = tmp_path / "app"
  shutil.copytree(app_data, app)
  onnx = app.resolve() / "acoustic-models" / "v3.0" / "onnx"
  model = next(onnx.glob("model-fp32-*.onnx"))
  held = tmp_path / "held.onnx"
  model.rename(held)
  lock = onnx / f".{model.name}.lock"
  with open(lock, "a") as lock_file:
    fcntl.flock(lock_file, fcntl.LOCK_EX)
    env = dict(os.environ, BIRDNET_APP_DATA=str(app))
    bn3 = subprocess.Popen(
      [str(BN3), "--taxonomy", str(tmp_path / "taxonomy.txt")], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE
    )
    try:
      waiting = bn3.stderr.readline()
      # The other process's download arrives, then it lets go.
      held.rename(model)
    finally:
      fcntl.flock(lock_file, fcntl.LOCK_UN)
    out, err = bn3.communicate(timeout=600)
  assert waiting == f"Waiting for another process that is downloading the acoustic model v3.0 ({lock})\n".encode()
  assert (bn3.returncode, out, err) == (0, b"", b"")
  assert (tmp_path / "taxonomy.txt").stat().st_size > 0


@pytest.mark.parametrize("kind", ["nan", "inf"])
def test_a_window_with_some_non_finite_scores_keeps_its_finite_ones(tmp_path: pathlib.Path, kind: str) -> None:
  """A model that gives NaN or infinity for some species once left the whole
  window unscored. The window keeps its finite scores as rows, the species
  without a number get none, no not-scored line, a note on standard error
  naming the recording, status 0."""
  app.make_models(tmp_path / "app", acoustic_args=["--non-finite", kind])
  app.make_recordings(tmp_path / "rec")
  done = run_bn3(["rec/a/dawn.wav", "-o", "out", "-t", "2", "--min_conf", "0.01"], tmp_path / "app", tmp_path)
  assert done.returncode == 0, done.stdout + done.stderr
  lines = lines_of(done.stdout)
  assert lines[:2] == ["Found 1 files to analyze", LOADING]
  assert FINISHED.fullmatch(lines[2]).group(1) == "rec/a/dawn.wav" and len(lines) == 3, lines
  rows = read_result(tmp_path / "out" / "dawn.BirdNET.results.csv")
  check_detections(rows, {"dawn.wav"}, 0.01)
  # The generator poisons every third species.
  poisoned = {latin for latin, _ in (label.split("_", 1) for label in app.acoustic_labels()[::3])}
  assert rows and not {row[2] for row in rows} & poisoned, rows
  assert "Note: rec/a/dawn.wav: the acoustic model gave " in done.stderr
  assert "its other species are scored" in done.stderr


def test_species_list(app_data: pathlib.Path, tmp_path: pathlib.Path) -> None:
  geo = set(app.geo_labels())
  target = tmp_path / "species.txt"
  for week, thresh, count in [("20", "0.3", None), ("-1", "0.3", None), ("1", "0", len(geo)), ("20", "0.999999", None)]:
    target.write_text("an older list\n" * 50, encoding="utf-8")

    done = run_bn3(
      ["--species_list", str(target), "--lat", "52.5", "--lon", "-13.4", "--week", week, "--sf_thresh", thresh],
      app_data,
      tmp_path,
    )

    assert done.returncode == 0, done.stderr
    species = target.read_text(encoding="utf-8").splitlines()
    assert done.stdout == f"{len(species)} species\n"
    assert set(species) <= geo and len(set(species)) == len(species)
    assert count is None or len(species) == count

  # The model refuses week 0: the failure leaves the earlier list as it was.
  before = target.read_bytes()
  refused = run_bn3(["--species_list", str(target), "--lat", "0", "--lon", "0", "--week", "0"], app_data, tmp_path)
  assert refused.returncode not in (0, 130) and refused.stdout == ""
  assert target.read_bytes() == before


def test_taxonomy(app_data: pathlib.Path, tmp_path: pathlib.Path) -> None:
  target = tmp_path / "taxonomy.txt"
  target.write_text("stale\n" * 100, encoding="utf-8")

  done = run_bn3(["--taxonomy", str(target), "--overlap", "5"], app_data, tmp_path)

  assert (done.returncode, done.stdout) == (0, ""), done.stderr
  expected = []
  for i, label in enumerate(app.acoustic_labels()):
    latin, common = label.split("_", 1)
    expected.append(f"{latin}~{common}~{app.acoustic_class(i)}~{1 if i % 2 == 0 else 0}\n")
  assert target.read_text(encoding="utf-8") == "".join(expected)


# Cancellation needs a run that is still busy when the signal comes, on any
# number of cores: short recordings, one of which finishes first, beside one
# whose hours of windows no machine scores before the signal lands.
@pytest.fixture(scope="module")
def slow_job(app_data: pathlib.Path, tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
  root = tmp_path_factory.mktemp("slow")
  app.make_models(root / "app_data", cost="realistic")
  (root / "rec").mkdir()
  for i in range(5):
    sf.write(root / "rec" / f"short{i}.wav", app.tone(16000, 9, 1000.0 + 500 * i, seed=i), 16000, subtype="PCM_16")
  write_long_silence(root / "rec" / "long.wav", hours=6)
  return root


def descendants_alive(session: int) -> list[int]:
  """Processes still in the session that bn3 led."""
  alive = []
  for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
    try:
      fields = stat.read_text().rsplit(")", 1)[1].split()
    except OSError:
      continue
    if int(fields[3]) == session and fields[0] != "Z":
      alive.append(int(stat.parent.name))
  return alive


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_signal_cancels_a_running_analysis(slow_job: pathlib.Path, sig: signal.Signals) -> None:
  out = slow_job / f"out-{sig.name}"
  env = dict(os.environ, BIRDNET_APP_DATA=str(slow_job / "app_data"))
  run = signal_after_first_result([str(BN3), "rec", "-o", str(out), "-t", "2"], sig, env, 30, slow_job)

  assert run.before[-1:] and run.before[-1].startswith("Finished"), (
    f"the job ended before it could be cancelled: {run.before}"
  )
  assert run.returncode == 130
  assert run.after.splitlines()[-1] == "Cancelled"
  assert "Cancelled" not in run.before
  deadline = time.monotonic() + 5
  while descendants_alive(run.pid) and time.monotonic() < deadline:
    time.sleep(0.1)
  assert descendants_alive(run.pid) == []
  # What was written is whole; what wasn't finished has no result file.
  results = sorted(out.glob("*.BirdNET.results.csv"))
  assert 1 <= len(results) < 6 and not (out / "long.BirdNET.results.csv").exists(), "cancelled mid-job"
  for path in results:
    read_result(path)
  # A result still waiting for its batch to be published goes with the job.
  assert [p.name for p in out.iterdir() if p not in results] == []
