#!/usr/bin/env python3
"""Places generated test models where the model library looks for the V3.0 models.

  files_place_models.py APP_DATA [--acoustic DIR] [--geo DIR] [--labels-raw CSV]

DIR holds model.onnx and labels.txt, as make_models.py and geo_make_model.py
write them. They are copied under APP_DATA (the folder to give bn3 as
BIRDNET_APP_DATA) with the names of the published files, so nothing is
downloaded. --labels-raw copies a ";"-separated labels table (sci_name,
com_name, class, ...) beside the acoustic model's folder, where the taxonomy
export reads classes from. Prints the placed paths.
"""

from __future__ import annotations

import argparse
import pathlib
import shutil

# The published files' names carry the first 12 hex digits of their SHA-256.
ACOUSTIC_MODEL = "acoustic-models/v3.0/onnx/model-fp32-999bb627e895.onnx"
ACOUSTIC_LABELS = "acoustic-models/v3.0/onnx/labels/en_us.txt"
ACOUSTIC_LABELS_RAW = "acoustic-models/v3.0/labels_raw-8124b0ea2d18.csv"
GEO_MODEL = "geo-models/v3.0/onnx/model-fp32-0de81d222c23.onnx"
GEO_LABELS = "geo-models/v3.0/onnx/labels/en_us.txt"


def place(source: pathlib.Path, app_data: pathlib.Path, relative: str) -> None:
  target = app_data / relative
  target.parent.mkdir(parents=True, exist_ok=True)
  shutil.copyfile(source, target)
  print(target)


def main() -> None:
  parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
  parser.add_argument("app_data", type=pathlib.Path)
  parser.add_argument("--acoustic", type=pathlib.Path)
  parser.add_argument("--geo", type=pathlib.Path)
  parser.add_argument("--labels-raw", type=pathlib.Path)
  args = parser.parse_args()
  if args.acoustic:
    place(args.acoustic / "model.onnx", args.app_data, ACOUSTIC_MODEL)
    place(args.acoustic / "labels.txt", args.app_data, ACOUSTIC_LABELS)
    if (args.acoustic / "model.onnx.data").exists():  # external data, named in the model, found beside it
      place(
        args.acoustic / "model.onnx.data", args.app_data, str(pathlib.Path(ACOUSTIC_MODEL).with_name("model.onnx.data"))
      )
  if args.geo:
    place(args.geo / "model.onnx", args.app_data, GEO_MODEL)
    place(args.geo / "labels.txt", args.app_data, GEO_LABELS)
  if args.labels_raw:
    place(args.labels_raw, args.app_data, ACOUSTIC_LABELS_RAW)


if __name__ == "__main__":
  main()
