"""Our acoustic model against the Python library `birdnet` (1.3.1, backend onnx).

Both run the same generated model over the same recordings with the same
settings; per recording and window they must give the same species with
confidences within 1e-4, at the same start and end times. Windows of digital
silence included: both score every window the recording has.

Known differences, by design:
- `birdnet` orders rows of equal confidence by its partition routine, which
  differs between CPUs; we order them by label. Rows are compared as sets per
  window, and our order is checked to be by confidence, highest first.
- `birdnet` also calls its completion callback for an unreadable recording;
  we report it among the unprocessed files only.
"""

from __future__ import annotations

import json
import math
import os
import pathlib
import subprocess
import sys
from collections import defaultdict

import numpy as np
import pytest
import soundfile as sf
from support import BUILD

HERE = pathlib.Path(__file__).resolve().parent
TOOL = BUILD / "tests" / "model_library" / "acoustic_tool"
TOLERANCE = 1e-4
N_LABELS = 24

# (name, sample rate, channels, seconds, silent span in seconds or None, subtype)
RECORDINGS = [
  ("stereo_44k.wav", 44100, 2, 10.37, (3.0, 6.4), "PCM_16"),
  ("mono_22k.flac", 22050, 1, 7.1, None, "PCM_16"),
  ("three_48k.ogg", 48000, 3, 5.3, None, "VORBIS"),
  ("exact_32k.wav", 32000, 1, 6.0, None, "FLOAT"),
  ("short_16k.wav", 16000, 1, 1.3, None, "PCM_24"),
  ("high_96k.wav", 96000, 1, 4.2, (0.0, 3.0), "PCM_16"),
]
SILENT = "silent.wav"
CORRUPT = "corrupt.wav"

SETTINGS = {
  "defaults": {},
  "overlap": {"overlap_duration_s": 1.2},
  "faster": {"speed": 1.5},
  "slower": {"speed": 0.7, "overlap_duration_s": 0.5},
  "bandpass": {"bandpass_fmin": 700, "bandpass_fmax": 6000},
  "threshold_batches": {"default_confidence_threshold": 0.4, "batch_size": 3, "n_workers": 2},
}
TOOL_FLAGS = {
  "overlap_duration_s": "--overlap",
  "speed": "--speed",
  "bandpass_fmin": "--fmin",
  "bandpass_fmax": "--fmax",
  "default_confidence_threshold": "--threshold",
  "batch_size": "--batch",
  "n_workers": "--workers",
}


def signal(rate: int, seconds: float, channel: int, seed: int) -> np.ndarray:
  """Chirps and noise bursts that change every second or so, so windows differ."""
  rng = np.random.default_rng(seed + channel)
  t = np.arange(int(round(rate * seconds))) / rate
  f0 = 300 + 200 * channel + 150 * seed
  x = 0.3 * np.sin(2 * np.pi * (f0 + 900 * np.abs(np.sin(0.7 * t))) * t)
  x += 0.2 * np.sin(2 * np.pi * min(11000, rate / 2 - 500) * (0.3 + 0.1 * seed) * t) * (np.sin(1.3 * t) > 0)
  x += 0.05 * rng.standard_normal(len(t))
  return x


@pytest.fixture(scope="module")
def work(tmp_path_factory):
  root = tmp_path_factory.mktemp("acoustic_parity")
  subprocess.run(
    [sys.executable, str(HERE / "make_models.py"), "acoustic", str(root / "model"), "--labels", str(N_LABELS)],
    check=True,
  )
  audio = root / "audio"
  audio.mkdir()
  for seed, (name, rate, channels, seconds, silent, subtype) in enumerate(RECORDINGS):
    data = np.stack([signal(rate, seconds, c, seed) for c in range(channels)], axis=1)
    if silent:
      data[int(silent[0] * rate) : int(silent[1] * rate)] = 0
    sf.write(audio / name, data.astype(np.float32), rate, subtype=subtype)
  sf.write(audio / SILENT, np.zeros(int(32000 * 4.5), np.float32), 32000)
  (audio / CORRUPT).write_bytes(b"RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00" + b"\x07" * 40)
  return root


@pytest.fixture(scope="module")
def birdnet_model(work):
  # birdnet reads its app-data folder when imported; keep it out of the user's.
  os.environ["BIRDNET_APP_DATA"] = str(work / "app_data")
  import birdnet

  return birdnet.load_custom(
    "acoustic", "3.0", "onnx", str(work / "model" / "model.onnx"), str(work / "model" / "labels.txt")
  )


def inputs(work) -> list[str]:
  return [str(work / "audio" / name) for name, *_ in RECORDINGS] + [
    str(work / "audio" / SILENT),
    str(work / "audio" / CORRUPT),
  ]


def reference(model, files: list[str], settings: dict) -> tuple[dict, set[str]]:
  """Rows as `birdnet` hands them to its completion callback, as bn3 reads them.

  (Its combined result keeps durations as float16, so last windows end
  slightly off there; the per-file results keep float32.)
  """
  options = {"top_k": None, "n_workers": 1, "batch_size": 1, "default_confidence_threshold": 0.1} | settings
  rows = defaultdict(list)

  def on_file(result):
    for r in result.to_dataframe().itertuples(index=False):
      rows[str(r.input)].append((float(r.start_time), float(r.end_time), str(r.species_name), float(r.confidence)))

  result = model.predict(files, on_file_complete=on_file, **options)
  return rows, {str(p) for p in result.get_unprocessed_files()}


def ours(work, files: list[str], settings: dict, model: str = "model") -> tuple[dict, list[str], int]:
  command = [str(TOOL), "--model", str(work / model / "model.onnx"), "--labels", str(work / model / "labels.txt")]
  for key, value in settings.items():
    command += [TOOL_FLAGS[key], str(value)]
  out = subprocess.run(command + files, check=True, capture_output=True, text=True).stdout
  rows, unprocessed, calls = {}, None, 0
  for line in out.splitlines():
    message = json.loads(line)
    if "file" in message:
      calls += 1
      (name,) = message["file"]["inputs"]
      rows[name] = [(s, e, sp, math.nan if c is None else c) for _, s, e, sp, c in message["file"]["rows"]]
    else:
      unprocessed = message["unprocessed"]
  return rows, unprocessed, calls


def canonical(result: tuple[dict, list[str], int]) -> str:
  """What `ours` returns as text, in an order of its own: equal texts mean
  equal results to the bit."""
  rows, unprocessed, calls = result
  return json.dumps([rows, sorted(unprocessed), calls], sort_keys=True)


def by_window(rows):
  windows = defaultdict(list)
  for start, end, species, confidence in rows:
    windows[start].append((end, species, confidence))
  return windows


def compare_window_rows(where: str, mine: list, theirs: list, threshold: float) -> int:
  """Checks one window's rows (end, species, confidence) against birdnet's:
  the same species with the same end and confidence within TOLERANCE, except
  that a score within tolerance of the threshold may fall on either side.
  Returns how many species both sides have."""
  mine_by_species = {sp: (end, c) for end, sp, c in mine}
  theirs_by_species = {sp: (end, c) for end, sp, c in theirs}
  compared = 0
  for species in mine_by_species.keys() | theirs_by_species.keys():
    if species not in mine_by_species or species not in theirs_by_species:
      _, c = mine_by_species.get(species) or theirs_by_species[species]
      assert abs(c - threshold) <= TOLERANCE, f"{where}: {species} {c} on one side only"
      continue
    (my_end, my_c), (their_end, their_c) = mine_by_species[species], theirs_by_species[species]
    assert my_end == pytest.approx(their_end, abs=1e-6), f"{where}: end time"
    assert my_c == pytest.approx(their_c, abs=TOLERANCE), f"{where}: {species}"
    compared += 1
  return compared


def check_against_birdnet(work, settings: dict, theirs: dict, their_unprocessed: set[str], mine, my_unprocessed, calls):
  files = inputs(work)

  assert set(my_unprocessed) == their_unprocessed == {str(work / "audio" / CORRUPT)}
  assert calls == len(files) - 1, "one completion call per readable recording"

  compared = 0
  for path in files[:-1]:
    name = pathlib.Path(path).name
    my_windows, their_windows = by_window(mine[path]), by_window(theirs.get(path, []))
    unscored = {s for s, rows in my_windows.items() if any(math.isnan(c) for _, _, c in rows)}
    assert not unscored, f"{name}: windows not scored"

    for start in sorted(set(my_windows) | set(their_windows)):
      mine_w, theirs_w = my_windows.get(start, []), their_windows.get(start, [])
      confidences = [c for _, _, c in mine_w]
      assert confidences == sorted(confidences, reverse=True), f"{name} {start}: row order"
      threshold = settings.get("default_confidence_threshold", 0.1)
      compared += compare_window_rows(f"{name} {start}", mine_w, theirs_w, threshold)
  assert compared > 50, "too few rows compared to mean anything"


@pytest.mark.parametrize("case", list(SETTINGS))
def test_same_detections_as_birdnet(work, birdnet_model, case):
  settings = SETTINGS[case]
  theirs, their_unprocessed = reference(birdnet_model, inputs(work), settings)
  check_against_birdnet(work, settings, theirs, their_unprocessed, *ours(work, inputs(work), settings))


def test_outputs_under_other_names(work, birdnet_model):
  """The same model saved with its outputs named "output_0" and "output_1":
  birdnet goes by their order, we by their widths. Both files give us the same
  results to the bit, and birdnet's on the renamed one."""
  renamed = "renamed_model"
  subprocess.run(
    [
      sys.executable,
      str(HERE / "make_models.py"),
      "acoustic",
      str(work / renamed),
      "--labels",
      str(N_LABELS),
      "--outputs",
      "predictions:output_0,embeddings:output_1",
    ],
    check=True,
  )
  import birdnet

  renamed_model = birdnet.load_custom(
    "acoustic", "3.0", "onnx", str(work / renamed / "model.onnx"), str(work / renamed / "labels.txt")
  )
  settings = SETTINGS["overlap"]
  mine = ours(work, inputs(work), settings, model=renamed)
  assert canonical(mine) == canonical(ours(work, inputs(work), settings)), "results differ between the two files"
  theirs, their_unprocessed = reference(renamed_model, inputs(work), settings)
  assert theirs == reference(birdnet_model, inputs(work), settings)[0], "birdnet's results differ between the files"
  check_against_birdnet(work, settings, theirs, their_unprocessed, *mine)


def test_zeros_then_noise_scored_as_birdnet_scores_them(work, birdnet_model):
  """3 s of digital zeros, then noise: the zero window gets the model's own
  rows, as birdnet gives them, and no window is left not scored."""
  path = work / "audio" / "zeros_then_noise.wav"
  rng = np.random.default_rng(11)
  sf.write(path, np.concatenate([np.zeros(96000), 0.2 * rng.standard_normal(96000)]).astype(np.float32), 32000)
  settings = {"default_confidence_threshold": 0.0}
  mine, unprocessed, _ = ours(work, [str(path)], settings)
  theirs, _ = reference(birdnet_model, [str(path)], settings)
  assert unprocessed == []
  my_windows, their_windows = by_window(mine[str(path)]), by_window(theirs[str(path)])
  assert sorted(my_windows) == sorted(their_windows) == [0.0, 3.0]
  assert not any(math.isnan(c) for rows in my_windows.values() for _, _, c in rows)
  for start in (0.0, 3.0):
    assert compare_window_rows(f"zeros then noise {start}", my_windows[start], their_windows[start], 0.0) == N_LABELS


@pytest.mark.parametrize("kind", ["nan", "inf"])
def test_a_window_with_some_non_finite_scores_as_birdnet_gives_it(work, kind):
  """A model that gives NaN (or infinity) for every third species: birdnet
  1.3.1 keeps the window's finite scores and passes those species on as rows
  with that confidence; so do we, and only a window without any finite score
  is one not scored."""
  name = f"non_finite_{kind}"
  subprocess.run(
    [sys.executable, str(HERE / "make_models.py"), "acoustic", str(work / name), "--labels", str(N_LABELS)]
    + ["--non-finite", kind],
    check=True,
  )
  import birdnet

  model = birdnet.load_custom(
    "acoustic", "3.0", "onnx", str(work / name / "model.onnx"), str(work / name / "labels.txt")
  )
  files = [str(work / "audio" / n) for n, *_ in RECORDINGS[:3]]
  theirs, _ = reference(model, files, {})
  mine, unprocessed, _ = ours(work, files, {}, model=name)
  assert unprocessed == []
  for path in files:
    my_windows, their_windows = by_window(mine[path]), by_window(theirs[path])
    assert sorted(my_windows) == sorted(their_windows), path
    for start, rows in my_windows.items():
      split = [
        ([r for r in side if math.isfinite(r[2])], sorted((sp, repr(c)) for _, sp, c in side if not math.isfinite(c)))
        for side in (rows, their_windows[start])
      ]
      (my_finite, my_poisoned), (their_finite, their_poisoned) = split
      assert my_poisoned == their_poisoned and len(my_poisoned) == N_LABELS // 3, f"{path} {start}"
      assert compare_window_rows(f"{path} {start}", my_finite, their_finite, 0.1) > 0
