#!/usr/bin/env python3
"""Generates a small ONNX model shaped like the BirdNET V3.0 geo model.

  geo_make_model.py OUT_DIR [--labels N] [--seed S] [--labels-raw]

writes OUT_DIR/model.onnx and OUT_DIR/labels.txt. The model takes float32
[batch, 3] rows of (latitude, longitude, week) and outputs "predictions"
[batch, N], sigmoid scores that change smoothly with place and week, so a
species list differs between places and weeks and the year-round maximum
differs from any one week. Labels are "Genus species_Common name", one per
line, UTF-8, in an order that is not alphabetical (capitals, lower case and
accented letters mixed) so that sorting by name is visible.

--labels-raw also writes OUT_DIR/labels_raw.txt, the published form of the
geo labels (code, scientific and common name, tab-separated), and
OUT_DIR/taxonomy.csv with a `species_code`, `sci_name` and `com_name` for every
other species, so that label files made from the two can be checked.
"""

from __future__ import annotations

import argparse
import pathlib

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
HIDDEN = 16
GENERA = ["Turdus", "parus", "Ëmberiza", "Apus", "Zosterops", "Árdea", "Corvus", "bubo"]


def labels(n: int) -> list[str]:
  return [f"{GENERA[i % len(GENERA)]} sp{i}_Common name {i}" for i in range(n)]


def model(n: int, seed: int) -> onnx.ModelProto:
  rng = np.random.default_rng(seed)
  scale = np.array([[1 / 30, 1 / 60, 2 * np.pi / 48]], dtype=np.float32)
  w1 = rng.normal(0.0, 1.5, (3, HIDDEN)).astype(np.float32)
  b1 = rng.normal(0.0, 1.0, (HIDDEN,)).astype(np.float32)
  w2 = rng.normal(0.0, 1.2, (HIDDEN, n)).astype(np.float32)
  b2 = rng.normal(-0.5, 1.0, (n,)).astype(np.float32)
  inits = [
    numpy_helper.from_array(scale, "scale"),
    numpy_helper.from_array(w1, "w1"),
    numpy_helper.from_array(b1, "b1"),
    numpy_helper.from_array(w2, "w2"),
    numpy_helper.from_array(b2, "b2"),
  ]
  nodes = [
    helper.make_node("Mul", ["input", "scale"], ["scaled"]),
    helper.make_node("MatMul", ["scaled", "w1"], ["h0"]),
    helper.make_node("Add", ["h0", "b1"], ["h1"]),
    helper.make_node("Sin", ["h1"], ["h2"]),
    helper.make_node("MatMul", ["h2", "w2"], ["z0"]),
    helper.make_node("Add", ["z0", "b2"], ["z1"]),
    helper.make_node("Sigmoid", ["z1"], ["predictions"]),
  ]
  graph = helper.make_graph(
    nodes,
    "geo",
    [helper.make_tensor_value_info("input", TensorProto.FLOAT, ["batch", 3])],
    [helper.make_tensor_value_info("predictions", TensorProto.FLOAT, ["batch", n])],
    inits,
  )
  m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
  m.ir_version = 8
  onnx.checker.check_model(m)
  return m


def write_labels_raw(out: pathlib.Path, names: list[str]) -> None:
  raw, taxonomy = [], ["species_code,sci_name,com_name"]
  for i, label in enumerate(names):
    sci, common = label.split("_", 1)
    code = f"sp{i:04d}"
    raw.append(f"{code}\t{sci}\t{common}")
    if i % 2 == 0:
      taxonomy.append(f'{code},{sci},"{common}, taxonomy"')
  (out / "labels_raw.txt").write_text("\n".join(raw) + "\n", encoding="utf-8")
  (out / "taxonomy.csv").write_text("\n".join(taxonomy) + "\n", encoding="utf-8")


def main() -> None:
  parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
  parser.add_argument("out", type=pathlib.Path)
  parser.add_argument("--labels", type=int, default=24)
  parser.add_argument("--seed", type=int, default=1)
  parser.add_argument("--labels-raw", action="store_true")
  args = parser.parse_args()
  args.out.mkdir(parents=True, exist_ok=True)
  names = labels(args.labels)
  onnx.save(model(args.labels, args.seed), str(args.out / "model.onnx"))
  (args.out / "labels.txt").write_text("\n".join(names) + "\n", encoding="utf-8")
  if args.labels_raw:
    write_labels_raw(args.out, names)


if __name__ == "__main__":
  main()
