"""MP3s of many kinds against the Python library `birdnet` on the same audio.

Each MP3 is made with lame and decoded in full with the mpg123 program to a
float WAV: that WAV is exactly the audio in the MP3. `birdnet` reads the WAV;
we read the MP3 itself. Windows (times and samples) and detections must agree,
however well or badly the MP3 announces its own length. libsndfile (and so
`birdnet` reading the MP3) takes the length of an MP3 without an Info frame
from the file size and stops at it; the loud-start VBR file loses most of its
tail that way, which we must read.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf
from test_acoustic_parity import by_window, compare_window_rows, reference
from test_acoustic_parity import ours as our_rows
from test_audio_parity import birdnet_windows, our_windows

HERE = Path(__file__).resolve().parent
N_LABELS = 24
THRESHOLD = 0.1

pytestmark = pytest.mark.skipif(
  not (shutil.which("lame") and shutil.which("mpg123")), reason="needs the lame and mpg123 programs"
)

# name: (rate, channels, seconds, lame options, how the MP3 is changed after encoding)
# -t leaves out the Info frame that states the length; "cut" keeps 60 % of
# the file; "loud start" is a second of full-scale noise before near-silence,
# so the first frame is far larger than the rest.
KINDS = {
  "cbr_44k_stereo": (44100, 2, 10.4, ["-b", "128"], None),
  "cbr_44k_stereo_no_info": (44100, 2, 10.4, ["-t", "-b", "128"], None),
  "vbr_44k_mono": (44100, 1, 9.1, ["-V", "2"], None),
  "vbr_44k_mono_no_info": (44100, 1, 9.1, ["-t", "-V", "2"], None),
  "vbr_22k_mono_no_info": (22050, 1, 7.3, ["-t", "-V", "4"], None),
  "cbr_22k_stereo": (22050, 2, 6.2, ["-b", "64"], None),
  "vbr_48k_stereo_no_info": (48000, 2, 8.0, ["-t", "-V", "0"], None),
  "cbr_48k_mono_no_info": (48000, 1, 5.5, ["-t", "-b", "96"], None),
  "id3_picture_no_info": (44100, 2, 7.7, ["-t", "-b", "64", "--tt", "Dawn chorus", "--ti", "cover.png"], None),
  "id3_picture": (44100, 2, 7.7, ["-V", "3", "--tt", "Dawn chorus", "--ti", "cover.png"], None),
  "vbr_quiet_start_no_info": (44100, 2, 12.0, ["-t", "-V", "0"], "quiet start"),
  "vbr_loud_start_no_info": (44100, 2, 12.0, ["-t", "-V", "0"], "loud start"),
  "cbr_cut_no_info": (44100, 2, 9.0, ["-t", "-b", "128"], "cut"),
  "vbr_cut": (44100, 1, 9.0, ["-V", "2"], "cut"),
}


def signal(rate: int, seconds: float, channels: int, seed: int, shape: str | None) -> np.ndarray:
  rng = np.random.default_rng(seed)
  t = np.arange(int(round(rate * seconds))) / rate
  columns = []
  for c in range(channels):
    f0 = 600 + 300 * c + 120 * seed
    x = 0.3 * np.sin(2 * np.pi * (f0 + 1500 * np.abs(np.sin(0.6 * t + c))) * t)
    x += 0.04 * rng.standard_normal(len(t))
    if shape == "loud start":
      x = np.where(t < 1.0, rng.uniform(-0.95, 0.95, len(t)), 0.002 * x)
    elif shape == "quiet start":
      x = np.where(t < 1.0, 0.0, x)
    columns.append(x)
  return np.stack(columns, 1).astype(np.float32)


def make_mp3(folder: Path, name: str, seed: int) -> tuple[Path, Path]:
  rate, channels, seconds, options, shape = KINDS[name]
  source, mp3, decoded = folder / f"{name}.src.wav", folder / f"{name}.mp3", folder / f"{name}.wav"
  sf.write(source, signal(rate, seconds, channels, seed, shape), rate, subtype="PCM_16")
  mode = ["-m", "m"] if channels == 1 else ["-m", "j"]
  subprocess.run(
    ["lame", "--quiet", "--resample", str(rate / 1000), *mode, *options, source.name, mp3.name], cwd=folder, check=True
  )
  if shape == "cut":
    os.truncate(mp3, int(mp3.stat().st_size * 0.6) + 7)  # mid-frame
  subprocess.run(["mpg123", "--quiet", "--encoding", "f32", "--wav", str(decoded), str(mp3)], check=True)
  return mp3, decoded


@pytest.fixture(scope="module")
def work(tmp_path_factory):
  root = tmp_path_factory.mktemp("mp3_parity")
  subprocess.run(
    [sys.executable, str(HERE / "make_models.py"), "acoustic", str(root / "model"), "--labels", str(N_LABELS)],
    check=True,
  )
  audio = root / "audio"
  audio.mkdir()
  # A cover picture of 60 KB: a PNG signature, then bytes lame stores as they are.
  (audio / "cover.png").write_bytes(b"\x89PNG\r\n\x1a\n" + np.random.default_rng(9).bytes(60_000))
  files = {name: make_mp3(audio, name, seed) for seed, name in enumerate(KINDS)}
  return root, files


@pytest.fixture(scope="module")
def birdnet_model(work):
  root, _ = work
  # birdnet reads its app-data folder when imported; keep it out of the user's.
  os.environ["BIRDNET_APP_DATA"] = str(root / "app_data")
  import birdnet

  return birdnet.load_custom(
    "acoustic", "3.0", "onnx", str(root / "model" / "model.onnx"), str(root / "model" / "labels.txt")
  )


def test_mp3_kinds_give_the_windows_and_detections_of_their_decoded_audio(work, birdnet_model, tmp_path, monkeypatch):
  root, files = work
  # birdnet writes its session logs to the temporary folder: keep them in ours.
  monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
  settings = {"overlap_duration_s": 1.0, "default_confidence_threshold": THRESHOLD}
  theirs, their_unprocessed = reference(birdnet_model, [str(wav) for _, wav in files.values()], settings)
  mine, my_unprocessed, _ = our_rows(root, [str(mp3) for mp3, _ in files.values()], settings)
  assert not their_unprocessed and not my_unprocessed

  for name, (mp3, wav) in files.items():
    decoded = sf.info(wav)
    duration = decoded.frames / decoded.samplerate
    if KINDS[name][4] == "loud start":
      # The case that lost its tail: libsndfile's guess falls well short.
      assert sf.info(mp3).frames < 0.8 * decoded.frames, name

    expected = birdnet_windows(wav, overlap=1.0)
    windows = our_windows(mp3, tmp_path, overlap=1.0)
    assert len(windows) == len(expected), name
    assert windows[-1][1] == pytest.approx(duration, abs=1e-9), f"{name}: windows reach the decoded end"
    for index, ((start, end, samples), (my_start, my_end, _, my_samples)) in enumerate(zip(expected, windows)):
      assert (my_start, my_end) == pytest.approx((start, end), abs=1e-9), f"{name} window {index}"
      np.testing.assert_allclose(my_samples, samples, rtol=0, atol=1e-6, err_msg=f"{name} window {index}")

    my_windows, their_windows = by_window(mine[str(mp3)]), by_window(theirs[str(wav)])
    assert sorted(my_windows) == sorted(their_windows), name
    for start, rows in their_windows.items():
      compare_window_rows(f"{name} {start}", my_windows[start], rows, THRESHOLD)
