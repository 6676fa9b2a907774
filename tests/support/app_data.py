"""Small generated V3.0 models in an app-data folder, and a few recordings.

  app_data.py models APP_DATA [--cost realistic]
  app_data.py recordings FOLDER

The models are tiny random networks made by the model library's generators,
placed (by its files_place_models.py) under the names the model library and
the Python library `birdnet` look for, so bn3 runs end to end without
downloading the real 570 MB files.
Their detections mean nothing. Used by the end-to-end tests and the demo.
"""

from __future__ import annotations

import argparse
import pathlib
import subprocess
import sys
import tempfile
from collections.abc import Sequence

import numpy as np
import soundfile as sf

SOURCE = pathlib.Path(__file__).resolve().parents[2]
GENERATORS = SOURCE / "tests" / "model_library"

N_ACOUSTIC = 24
N_GEO = 16


def acoustic_labels() -> list[str]:
  """What the acoustic generator writes: "Genus speciesK_Common name K"."""
  return [f"Genus species{i}_Common name {i}" for i in range(N_ACOUSTIC)]


def geo_labels() -> list[str]:
  """Every even acoustic species, under another common name, and a few others,
  so the taxonomy export has species the geo model knows and ones it doesn't."""
  shared = [f"Genus species{i}_Geo name {i}" for i in range(0, N_ACOUSTIC, 2)]
  return shared + [f"Other genus{i}_Elsewhere {i}" for i in range(N_GEO - len(shared))]


def acoustic_class(i: int) -> str:
  return "Aves" if i % 3 else "Insecta"


def make_models(app_data: pathlib.Path, cost: str = "small", acoustic_args: Sequence[str] = ()) -> None:
  """`acoustic_args` go to the acoustic generator as they are (--non-finite nan, say)."""
  with tempfile.TemporaryDirectory() as tmp:
    work = pathlib.Path(tmp)
    subprocess.run(
      [
        sys.executable,
        str(GENERATORS / "make_models.py"),
        "acoustic",
        str(work / "acoustic"),
        "--labels",
        str(N_ACOUSTIC),
        "--cost",
        cost,
        *acoustic_args,
      ],
      check=True,
    )
    subprocess.run(
      [sys.executable, str(GENERATORS / "geo_make_model.py"), str(work / "geo"), "--labels", str(N_GEO)], check=True
    )
    (work / "geo" / "labels.txt").write_text("".join(f"{label}\n" for label in geo_labels()), encoding="utf-8")
    # The labels table the taxonomy export reads classes from: ';'-separated,
    # with a byte-order mark and quoted fields, as published.
    rows = ["sci_name;com_name;class;order"]
    for i, label in enumerate(acoustic_labels()):
      sci, common = label.split("_", 1)
      rows.append(f'{sci};"{common}";{acoustic_class(i)};Order{i % 4}')
    (work / "labels_raw.csv").write_bytes(("\ufeff" + "\r\n".join(rows) + "\r\n").encode("utf-8"))
    subprocess.run(
      [
        sys.executable,
        str(GENERATORS / "files_place_models.py"),
        str(app_data),
        "--acoustic",
        str(work / "acoustic"),
        "--geo",
        str(work / "geo"),
        "--labels-raw",
        str(work / "labels_raw.csv"),
      ],
      check=True,
      stdout=subprocess.DEVNULL,
    )


def tone(rate: int, seconds: float, freq: float, seed: int) -> np.ndarray:
  """A warbling tone over a little noise, so different files score differently."""
  t = np.arange(int(rate * seconds)) / rate
  rng = np.random.default_rng(seed)
  wobble = np.sin(2 * np.pi * 3 * t) * freq * 0.1
  signal = 0.4 * np.sin(2 * np.pi * (freq * t + np.cumsum(wobble) / rate)) + 0.02 * rng.standard_normal(t.size)
  return signal.astype(np.float32)


# Relative path, sample rate, format, subtype, frequency, seconds.
RECORDINGS = [
  ("a/dawn.wav", 44100, "WAV", "PCM_16", 2500.0, 7.5),
  ("b/dawn.flac", 48000, "FLAC", "PCM_16", 4000.0, 7.5),
  ("c/marsh.ogg", 22050, "OGG", "VORBIS", 1800.0, 6.0),
  ("c/wood.mp3", 44100, "MP3", "MPEG_LAYER_III", 3200.0, 6.0),
  ("d/night.opus", 48000, "OGG", "OPUS", 900.0, 4.0),
  ("d/pond.aiff", 32000, "AIFF", "PCM_16", 6000.0, 3.0),
]


def make_recordings(folder: pathlib.Path, seconds_scale: float = 1.0) -> None:
  """The recordings above, a digitally silent one and a corrupt one."""
  for i, (name, rate, fmt, subtype, freq, seconds) in enumerate(RECORDINGS):
    path = folder / name
    path.parent.mkdir(parents=True, exist_ok=True)
    samples = tone(rate, seconds * seconds_scale, freq, seed=i)
    # In blocks: libsndfile's Vorbis encoder crashes on one large write.
    with sf.SoundFile(path, "w", rate, 1, format=fmt, subtype=subtype) as out:
      for start in range(0, samples.size, rate):
        out.write(samples[start : start + rate])
  sf.write(folder / "d/silent.wav", np.zeros(32000 * 4, np.float32), 32000, subtype="PCM_16")
  (folder / "d/corrupt.wav").write_bytes(b"RIFF\x10\x00\x00\x00WAVEjunk" + bytes(range(256)) * 4)


def main(argv: list[str]) -> int:
  parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
  sub = parser.add_subparsers(dest="what", required=True)
  m = sub.add_parser("models")
  m.add_argument("app_data", type=pathlib.Path)
  m.add_argument("--cost", choices=("small", "realistic"), default="small")
  r = sub.add_parser("recordings")
  r.add_argument("folder", type=pathlib.Path)
  args = parser.parse_args(argv)
  if args.what == "models":
    make_models(args.app_data, args.cost)
  else:
    make_recordings(args.folder)
  return 0


if __name__ == "__main__":
  sys.exit(main(sys.argv[1:]))
