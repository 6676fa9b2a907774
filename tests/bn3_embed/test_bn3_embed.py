"""bn3-embed and bn3-search end to end: the programs on a generated model with
a 1280-wide embeddings output, against `birdnet` 1.3.1's encode and bn3.

birdnet's encode keeps a window whose embedding is not finite as it is (NaN
values, not masked); so does bn3-embed.
"""

from __future__ import annotations

import csv
import io
import os
import pathlib
import shutil
import signal
import subprocess

import numpy as np
import pytest
import soundfile as sf
from support import BN3, BN3_EMBED, BN3_SEARCH
from support import app_data as app
from support.cancel import signal_after_first_result, write_long_silence

TOLERANCE = 1e-4
WIDTH = 1280
OURS_ONLY = {"window_times", "bandpass_fmin", "bandpass_fmax"}

# (name, sample rate, channels, seconds, subtype)
RECORDINGS = [
  ("stereo_44k.wav", 44100, 2, 10.37, "PCM_16"),
  ("mono_22k.flac", 22050, 1, 7.1, "PCM_16"),
  ("three_48k.ogg", 48000, 3, 5.3, "VORBIS"),
  ("short_16k.wav", 16000, 1, 1.3, "PCM_24"),
]
SETTINGS = {
  "defaults": {},
  "overlap": {"overlap_duration_s": 1.2},
  "faster": {"speed": 1.5},
  "slower": {"speed": 0.7, "overlap_duration_s": 0.5},
  "bandpass": {"bandpass_fmin": 700, "bandpass_fmax": 6000},
}
FLAGS = {
  "overlap_duration_s": "--overlap",
  "speed": "--audio_speed",
  "bandpass_fmin": "--fmin",
  "bandpass_fmax": "--fmax",
}


def waveform(rate: int, seconds: float, channel: int, seed: int) -> np.ndarray:
  rng = np.random.default_rng(seed + channel)
  t = np.arange(int(round(rate * seconds))) / rate
  x = 0.3 * np.sin(2 * np.pi * (300 + 200 * channel + 150 * seed + 900 * np.abs(np.sin(0.7 * t))) * t)
  return x + 0.05 * rng.standard_normal(len(t))


@pytest.fixture(scope="module")
def work(tmp_path_factory) -> pathlib.Path:
  root = tmp_path_factory.mktemp("embed")
  app.make_models(root / "app_data", acoustic_args=["--embedding-width", str(WIDTH)])
  audio = root / "audio"
  audio.mkdir()
  for seed, (name, rate, channels, seconds, subtype) in enumerate(RECORDINGS):
    data = np.stack([waveform(rate, seconds, c, seed) for c in range(channels)], axis=1)
    sf.write(audio / name, data.astype(np.float32), rate, subtype=subtype)
  return root


def model_files(work: pathlib.Path) -> tuple[pathlib.Path, pathlib.Path]:
  onnx = work / "app_data" / "acoustic-models/v3.0/onnx/model-fp32-999bb627e895.onnx"
  return onnx, onnx.parent / "labels" / "en_us.txt"


def run(program: pathlib.Path, args: list, work: pathlib.Path, app_data: pathlib.Path | None = None):
  env = dict(os.environ, BIRDNET_APP_DATA=str(app_data or work / "app_data"))
  return subprocess.run([str(program), *map(str, args)], cwd=work, env=env, capture_output=True, text=True, timeout=600)


def embed(work: pathlib.Path, out: str, *args) -> subprocess.CompletedProcess[str]:
  done = run(BN3_EMBED, ["audio", "-o", out, *args], work)
  assert done.returncode == 0, done.stderr
  return done


@pytest.fixture(scope="module")
def birdnet_model(work):
  os.environ["BIRDNET_APP_DATA"] = str(work / "birdnet_app_data")
  import birdnet

  onnx, labels = model_files(work)
  return birdnet.load_custom("acoustic", "3.0", "onnx", str(onnx), str(labels))


def reference(model, work: pathlib.Path, settings: dict) -> dict[str, tuple[np.ndarray, np.ndarray]]:
  """Per recording: birdnet's embeddings of its windows and their start times."""
  files = [str(work / "audio" / name) for name, *_ in RECORDINGS]
  result = model.encode(files, n_workers=1, batch_size=1, **settings)
  structured = result.to_structured_array()
  out = {}
  for i, path in enumerate(result.inputs):
    valid = ~result.embeddings_masked[i].all(axis=1)
    rows = structured[structured["input"] == path]
    out[pathlib.Path(str(path)).name] = (result.embeddings[i][valid], rows["start_time"].astype(np.float64))
  return out


@pytest.mark.parametrize("setting", list(SETTINGS))
def test_every_window_is_birdnets_at_every_batch_and_worker_count(work, birdnet_model, setting):
  settings = SETTINGS[setting]
  theirs = reference(birdnet_model, work, settings)
  flags = [w for key, value in settings.items() for w in (FLAGS[key], value)]
  for batch in (1, 4, 16):
    for threads in (1, 2):
      out = f"out_{setting}_{batch}_{threads}"
      embed(work, out, "-b", batch, "-t", threads, *flags)
      for name, *_ in RECORDINGS:
        ours = np.load(work / out / f"{pathlib.Path(name).stem}.BirdNET.embeddings.npz", allow_pickle=False)
        their_embeddings, their_starts = theirs[name]
        where = f"{name} -b {batch} -t {threads}"
        assert ours["embeddings"].shape == (1, len(their_embeddings), WIDTH), where
        np.testing.assert_allclose(ours["embeddings"][0], their_embeddings, atol=TOLERANCE, rtol=0, err_msg=where)
        times = ours["window_times"][0]
        np.testing.assert_allclose(times[:, 0], their_starts, atol=1e-6, err_msg=where)
        # The last window ends where the recording does, as birdnet cuts it.
        speed = settings.get("speed", 1.0)
        duration = sf.info(str(work / "audio" / name)).duration
        np.testing.assert_allclose(times[:, 1], np.minimum(times[:, 0] + 3.0 * speed, duration), atol=1e-6)


def test_the_npz_has_birdnets_keys_types_and_shapes_and_the_same_bytes_every_run(work, birdnet_model, tmp_path):
  name = RECORDINGS[0][0]
  birdnet_model.encode([str(work / "audio" / name)], n_workers=1, overlap_duration_s=0.5).save(tmp_path / "b.npz")
  theirs = np.load(tmp_path / "b.npz", allow_pickle=False)
  embed(work, "keys", "--overlap", "0.5")
  path = work / "keys" / f"{pathlib.Path(name).stem}.BirdNET.embeddings.npz"
  ours = np.load(path, allow_pickle=False)
  assert set(ours.files) == set(theirs.files) | OURS_ONLY
  for key in theirs.files:
    assert (ours[key].dtype, ours[key].shape) == (theirs[key].dtype, theirs[key].shape), key
  for key in (
    "segment_duration_s",
    "overlap_duration_s",
    "speed",
    "model_fmin",
    "model_fmax",
    "model_sr",
    "model_version",
    "model_precision",
    "inputs",
    "input_durations",
  ):
    assert ours[key].tolist() == theirs[key].tolist(), key
  assert not ours["embeddings_masked"].any()

  first = {p.name: p.read_bytes() for p in (work / "keys").iterdir()}
  embed(work, "keys", "--overlap", "0.5")
  assert {p.name: p.read_bytes() for p in (work / "keys").iterdir()} == first


def test_csv_has_a_row_per_window_with_the_npz_values(work):
  embed(work, "as_csv", "--format", "csv", "-b", "4")
  embed(work, "as_npz", "-b", "4")
  for name, *_ in RECORDINGS:
    stem = pathlib.Path(name).stem
    rows = list(csv.reader(io.StringIO((work / "as_csv" / f"{stem}.BirdNET.embeddings.csv").read_text())))
    arrays = np.load(work / "as_npz" / f"{stem}.BirdNET.embeddings.npz", allow_pickle=False)
    assert rows[0] == ["file_path", "start", "end", "embedding"]
    assert [r[0] for r in rows[1:]] == [f"audio/{name}"] * arrays["embeddings"].shape[1]
    values = np.array([[float(v) for v in r[3].split(",")] for r in rows[1:]], np.float32)
    assert np.array_equal(values, arrays["embeddings"][0])
    assert np.array_equal(np.array([[float(r[1]), float(r[2])] for r in rows[1:]]), arrays["window_times"][0])


def test_detections_are_bn3s_bytes_from_the_same_pass(work):
  done = embed(work, "both", "--detections", "--min_conf", "0.3", "--overlap", "1", "-b", "4")
  bn3 = run(BN3, ["audio", "-o", "bn3_out", "--min_conf", "0.3", "--overlap", "1", "-b", "4"], work)
  assert bn3.returncode == 0, bn3.stderr
  for name, *_ in RECORDINGS:
    result = f"{pathlib.Path(name).stem}.BirdNET.results.csv"
    assert (work / "both" / result).read_bytes() == (work / "bn3_out" / result).read_bytes()
  finished = [line for line in done.stdout.splitlines() if line.startswith("Finished")]
  assert len(finished) == len(RECORDINGS)
  # Finished means both files are there: skipping needs both.
  (work / "both" / "mono_22k.BirdNET.results.csv").unlink()
  again = embed(work, "both", "--detections", "--skip_existing_results")
  assert "Skipping 3 already analysed" in again.stdout.splitlines()


def test_bad_input_gets_what_bn3_gives_it(work, tmp_path, birdnet_model):
  audio = tmp_path / "audio"
  audio.mkdir()
  (audio / "corrupt.wav").write_bytes(b"RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00" + b"\x07" * 40)
  broken = np.full(32000 * 7, 0.1, np.float32)
  broken[32000 * 4] = np.nan  # the second window's samples hold a NaN
  sf.write(audio / "nan.wav", broken, 32000, subtype="FLOAT")
  sf.write(audio / ("x" * 240 + ".wav"), np.zeros(32000, np.float32), 32000)
  done = run(BN3_EMBED, ["audio", "-o", "out"], tmp_path, work / "app_data")
  lines = done.stdout.splitlines()
  assert "Could not read audio/corrupt.wav" in lines
  assert any(line.startswith("Could not write the result file of audio/xxx") for line in lines)
  assert done.returncode == 1, "a file that can't be written fails the job"
  ours = np.load(tmp_path / "out" / "nan.BirdNET.embeddings.npz", allow_pickle=False)["embeddings"][0]
  theirs = birdnet_model.encode([str(audio / "nan.wav")], n_workers=1).embeddings[0]
  assert np.array_equal(np.isnan(ours).any(axis=1), np.isnan(theirs[: len(ours)]).any(axis=1))
  assert np.isnan(ours[1]).all() and not np.isnan(ours[0]).any()

  no_embeddings = tmp_path / "app_no_embeddings"
  app.make_models(no_embeddings, acoustic_args=["--output-names", "predictions"])
  refused = run(BN3_EMBED, ["audio", "-o", "out2"], tmp_path, no_embeddings)
  assert refused.returncode == 1
  assert "embeddings" in refused.stderr and "predictions" in refused.stderr, refused.stderr
  assert not list((tmp_path / "out2").iterdir())


def search(work: pathlib.Path, *args) -> subprocess.CompletedProcess[str]:
  return run(BN3_SEARCH, list(args), work)


def matches(path: pathlib.Path) -> list[list[str]]:
  return list(csv.reader(io.StringIO(path.read_text())))


def test_a_window_searched_for_finds_itself_and_ties_go_by_file_then_start(work):
  (work / "archive_audio").mkdir(exist_ok=True)
  for name in ("stereo_44k.wav", "mono_22k.flac"):
    shutil.copy(work / "audio" / name, work / "archive_audio" / name)
  shutil.copy(work / "audio" / "stereo_44k.wav", work / "archive_audio" / "a_copy.wav")
  done = run(BN3_EMBED, ["archive_audio", "-o", "archive", "--overlap", "1.5", "-b", "16"], work)
  assert done.returncode == 0, done.stderr

  found = search(
    work,
    "audio/stereo_44k.wav",
    "--embeddings",
    "archive",
    "-o",
    "m.csv",
    "--start",
    "3",
    "--end",
    "6",
    "--top",
    "4",
    "--clips",
    "clips",
  )
  assert found.returncode == 0, found.stderr
  rows = matches(work / "m.csv")
  assert rows[0] == ["file", "start", "end", "score"]
  copy, original = str(work / "archive_audio" / "a_copy.wav"), str(work / "archive_audio" / "stereo_44k.wav")
  # The window itself, at 1.0000, in both copies: the copy first by name.
  assert rows[1] == [copy, "3.000", "6.000", "1.0000"]
  assert rows[2] == [original, "3.000", "6.000", "1.0000"]
  scores = [float(r[3]) for r in rows[1:]]
  assert scores == sorted(scores, reverse=True) and len(rows) == 5
  clips = sorted(p.name for p in (work / "clips").iterdir())
  assert clips[0] == "01_a_copy_3.0-6.0.wav" and len(clips) == 4
  clip, rate = sf.read(work / "clips" / clips[0])
  assert rate == 44100 and len(clip) == 3 * 44100

  again = search(
    work, "audio/stereo_44k.wav", "--embeddings", "archive", "-o", "m2.csv", "--start", "3", "--end", "6", "--top", "4"
  )
  assert (work / "m2.csv").read_bytes() == (work / "m.csv").read_bytes()
  assert again.returncode == 0


def test_a_folder_of_mixed_settings_is_refused(work):
  embed(work, "mixed", "--overlap", "1")
  other = run(BN3_EMBED, ["audio/short_16k.wav", "-o", "mixed_extra"], work)
  assert other.returncode == 0, other.stderr
  shutil.copy(work / "mixed_extra" / "short_16k.BirdNET.embeddings.npz", work / "mixed" / "zz.BirdNET.embeddings.npz")
  refused = search(work, "audio/mono_22k.flac", "--embeddings", "mixed", "-o", "mixed.csv")
  assert refused.returncode == 1
  assert "other settings" in refused.stderr and "overlap 0.00" in refused.stderr, refused.stderr
  assert not (work / "mixed.csv").exists()
  usage = search(work, "audio/mono_22k.flac", "-o", "x.csv")
  assert usage.returncode == 2 and "--embeddings" in usage.stderr


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_a_signal_cancels_the_job_as_it_cancels_bn3(work, tmp_path, sig):
  rec = tmp_path / "rec"
  rec.mkdir()
  shutil.copy(work / "audio" / "short_16k.wav", rec / "a_short.wav")
  write_long_silence(rec / "b_long.wav", hours=6)
  env = dict(os.environ, BIRDNET_APP_DATA=str(work / "app_data"))
  run = signal_after_first_result([str(BN3_EMBED), "rec", "-o", "out", "-t", "2"], sig, env, 30, tmp_path)
  assert run.before[-1:] and run.before[-1].startswith("Finished"), run.before
  assert run.returncode == 130
  assert run.after.splitlines()[-1] == "Cancelled"
  assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["a_short.BirdNET.embeddings.npz"]
