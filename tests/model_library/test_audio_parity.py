"""Our audio windows against the Python library's own window functions.

The reader's windows are compared with birdnet's for the same file and
settings: their samples (after mono mix, speed change, resampling to 32 kHz,
zero padding and band-pass) with what birdnet's producer yields, their start
and end times with those of birdnet's result table.
"""

import subprocess
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest
import soundfile as sf
from birdnet.acoustic.inference.core.prediction.prediction_result import AcousticFilePredictionResult
from birdnet.acoustic.inference.core.producer import get_audio_duration_from_sf, get_file_segments_with_overlap
from birdnet.utils.helper import bandpass_signal, fillup_with_silence
from ordered_set import OrderedSet
from support import BUILD

RATE = 32000
WINDOW = 3 * RATE
DUMP = BUILD / "tests/model_library/audio_dump"
# Resampling and speed change run the very transforms and steps of scipy, so
# their samples are birdnet's to the bit; the band-pass filter and some
# decoders compute in another order, so their samples differ at float
# rounding level.
SAMPLE_TOLERANCE = 1e-6


def birdnet_window_times(path, n_windows, overlap, speed):
  """(start, end) of each window as birdnet's result table gives them.

  A result with one detection per window goes through the library's own
  table export. The durations go in as float64: the library keeps them as
  float16 in bulk, which would round the last window's end to milliseconds.
  """
  detections = SimpleNamespace(
    _species_ids=np.zeros((1, n_windows, 1), np.uint8),
    _species_probs=np.ones((1, n_windows, 1), np.float32),
    _species_masked=np.zeros((1, n_windows, 1), bool),
    unprocessable_inputs=np.zeros(0, np.uint8),
  )
  result = AcousticFilePredictionResult(
    tensor=detections,
    files=[Path(path)],
    species_list=OrderedSet(["window"]),
    file_durations=np.array([get_audio_duration_from_sf(sf.info(path))], np.float64),
    segment_duration_s=3.0,
    overlap_duration_s=overlap,
    speed=speed,
    model_path=Path("unused"),
    model_fmin=0,
    model_fmax=15000,
    model_sr=RATE,
    model_precision="fp32",
    model_version="3.0",
  )
  table = result.to_structured_array()
  # Rows of equal confidence come in window order.
  return [(float(row["start_time"]), float(row["end_time"])) for row in table]


def birdnet_windows(path, overlap=0.0, speed=1.0, fmin=0, fmax=15000):
  info = sf.info(path)
  segments = get_file_segments_with_overlap(Path(path), info.frames, info.samplerate, 3.0, overlap, speed, RATE)
  samples = []
  for segment in segments:
    segment = fillup_with_silence(segment, WINDOW)
    if (fmin, fmax) != (0, 15000):
      segment = bandpass_signal(segment, RATE, fmin, fmax, 0, 15000)
    samples.append(segment)
  times = birdnet_window_times(path, len(samples), overlap, speed)
  return [(start, end, segment) for (start, end), segment in zip(times, samples, strict=True)]


def our_windows(path, tmp_path, overlap=0.0, speed=1.0, fmin=0, fmax=15000):
  out = tmp_path / "windows.bin"
  run = subprocess.run(
    [DUMP, path, out, str(overlap), str(speed), str(fmin), str(fmax)],
    capture_output=True,
    text=True,
  )
  assert run.returncode == 0, run.stderr
  raw = out.read_bytes()
  size = 16 + 4 + WINDOW * 4
  windows = []
  for at in range(0, len(raw), size):
    start, end = np.frombuffer(raw, np.float64, 2, at)
    silent = np.frombuffer(raw, np.float32, 1, at + 16)[0] == 1.0
    windows.append((start, end, silent, np.frombuffer(raw, np.float32, WINDOW, at + 20)))
  return windows


def assert_same_windows(path, tmp_path, tolerance=SAMPLE_TOLERANCE, **settings):
  expected = birdnet_windows(path, **settings)
  ours = our_windows(path, tmp_path, **settings)
  assert len(ours) == len(expected)
  for index, ((start, end, samples), (our_start, our_end, _, our_samples)) in enumerate(zip(expected, ours)):
    assert our_start == pytest.approx(start, abs=1e-9), index
    assert our_end == pytest.approx(end, abs=1e-9), index
    np.testing.assert_allclose(our_samples, samples, rtol=0, atol=tolerance)
  return ours


def chirp(rate, seconds, channels, seed=0):
  rng = np.random.default_rng(seed)
  t = np.arange(int(rate * seconds)) / rate
  base = 0.2 * np.sin(2 * np.pi * (400 + 700 * t) * t)
  columns = [base * (0.3 + 0.7 * c / channels) + 0.05 * rng.standard_normal(len(t)) for c in range(channels)]
  return np.stack(columns, 1).astype(np.float32)


SETTINGS = [
  {},
  {"overlap": 1.5},
  {"overlap": 2.9},
  {"speed": 1.5},
  {"speed": 0.5, "overlap": 0.7},
  {"speed": 3.0},
  {"fmin": 500},
  {"fmax": 8000},
  {"fmin": 300, "fmax": 9000, "overlap": 2.0},
]


@pytest.mark.parametrize("rate", [16000, 22050, 32000, 44100, 48000, 96000, 192000])
def test_windows_match_for_rates_and_settings(rate, tmp_path):
  # 10.37 s: a short last window at every rate and setting.
  path = tmp_path / "chirp.wav"
  sf.write(path, chirp(rate, 10.37, 2), rate, subtype="FLOAT")
  for settings in SETTINGS:
    filtered = "fmin" in settings or "fmax" in settings
    assert_same_windows(path, tmp_path, SAMPLE_TOLERANCE if filtered else 0.0, **settings)


@pytest.mark.parametrize("channels", [1, 3, 8, 9])
def test_mono_mix_matches_numpy_mean(channels, tmp_path):
  # At the model's rate nothing is resampled, so the mix must be exact.
  path = tmp_path / "many.wav"
  sf.write(path, chirp(RATE, 4.0, channels, seed=channels), RATE, subtype="FLOAT")
  expected = birdnet_windows(path)
  ours = our_windows(path, tmp_path)
  for (_, _, samples), (_, _, _, our_samples) in zip(expected, ours, strict=True):
    np.testing.assert_array_equal(our_samples, samples)


@pytest.mark.parametrize(
  "suffix, kind, subtype, rate",
  [
    ("flac", "FLAC", "PCM_24", 48000),
    ("ogg", "OGG", "VORBIS", 44100),
    ("opus", "OGG", "OPUS", 48000),
    ("mp3", "MP3", "MPEG_LAYER_III", 44100),
    ("aiff", "AIFF", "PCM_16", 22050),
  ],
)
def test_compressed_formats_decode_like_soundfile(suffix, kind, subtype, rate, tmp_path):
  path = tmp_path / f"chirp.{suffix}"
  sf.write(path, chirp(rate, 7.2, 2), rate, format=kind, subtype=subtype)
  assert_same_windows(path, tmp_path, overlap=1.0)


def test_silent_stretch_is_flagged_even_when_filtered(tmp_path):
  # Loud sound, then 6 s of exact zeros, then sound: with the band-pass the
  # silent windows stay exact zeros and the others are not flagged.
  loud = chirp(RATE, 3.0, 1)[:, 0]
  signal = np.concatenate([loud, np.zeros(6 * RATE, np.float32), loud])
  path = tmp_path / "gap.wav"
  sf.write(path, signal, RATE, subtype="FLOAT")
  ours = assert_same_windows(path, tmp_path, fmin=200, fmax=9000)
  assert [silent for _, _, silent, _ in ours] == [False, True, True, False]


def test_last_window_of_a_sample_or_two_at_high_rates(tmp_path):
  # birdnet fails on such a file (its resampler is asked for 0 samples);
  # we give an all-zero window that is not digital silence.
  path = tmp_path / "tail.wav"
  sf.write(path, chirp(192000, 3.0, 1)[:, 0].tolist() + [0.25], 192000, subtype="FLOAT")
  with pytest.raises(ZeroDivisionError):
    birdnet_windows(path)
  ours = our_windows(path, tmp_path)
  assert len(ours) == 2
  assert not ours[1][2]
  assert not ours[1][3].any()
