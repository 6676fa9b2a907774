#!/usr/bin/env python3
"""Generates an acoustic model of the published V3.0 model's size and interface.

  make_large_model.py OUT_DIR [--seed S]

writes OUT_DIR/model.onnx (about 541.6 MB) and OUT_DIR/labels.txt (11,560
labels). Like the published model it takes float32 [batch, 96000], computes
a spectrogram with an in-graph STFT, runs a convolution stack and an MLP
head, and outputs "predictions" [batch, 11560] first and "embeddings"
[batch, 1280] second. About a third of its bytes are convolution weights and
the rest matrix-product weights, so loading it costs what loading the
published one costs. For benchmarks only: the file is too large for tests.
"""

from __future__ import annotations

import argparse
import pathlib
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "model_library"))
from make_models import Graph, labels, log_spectrogram  # noqa: E402

PUBLISHED_BYTES = 541_598_502
N_LABELS = 11_560
EMBEDDINGS = 1280
# (output channels, stride) of the 3x3 convolutions.
CONVS = ((64, 2), (128, 2), (256, 2), (512, 2), (1024, 2), (1280, 2), (1280, 1), (1280, 2))
HIDDEN_LAYERS = 3


def conv_floats() -> int:
  total, channels = 0, 1
  for out_channels, _ in CONVS:
    total += out_channels * channels * 9 + out_channels
    channels = out_channels
  return total


def head_floats(hidden: int) -> int:
  return (
    EMBEDDINGS * hidden
    + hidden
    + HIDDEN_LAYERS * (hidden * hidden + hidden)
    + hidden * EMBEDDINGS
    + EMBEDDINGS
    + EMBEDDINGS * N_LABELS
    + N_LABELS
  )


def hidden_width() -> int:
  """The MLP width whose weights bring the file closest to the published size."""
  target = PUBLISHED_BYTES // 4 - conv_floats()
  return min(range(256, 8192, 8), key=lambda h: abs(head_floats(h) - target))


def build(out_dir: pathlib.Path, seed: int) -> None:
  g = Graph(seed)
  x = g.op("Unsqueeze", [log_spectrogram(g, "input"), g.const(np.array([1], np.int64))])
  channels = 1
  for out_channels, stride in CONVS:
    w = g.weight(out_channels, channels, 3, 3, scale=(2.0 / (channels * 9)) ** 0.5)
    b = g.weight(out_channels, scale=0.01)
    x = g.op("Relu", [g.op("Conv", [x, w, b], kernel_shape=[3, 3], strides=[stride, stride], pads=[1, 1, 1, 1])])
    channels = out_channels
  h = g.op("Flatten", [g.op("GlobalAveragePool", [x])], axis=1)
  width, hidden = channels, hidden_width()
  for out_width in [hidden] * (HIDDEN_LAYERS + 1):
    h = g.op(
      "Relu",
      [
        g.op(
          "Add",
          [
            g.op("MatMul", [h, g.weight(width, out_width, scale=(2.0 / width) ** 0.5)]),
            g.weight(out_width, scale=0.01),
          ],
        )
      ],
    )
    width = out_width
  emb = g.op(
    "Tanh",
    [
      g.op(
        "Add",
        [g.op("MatMul", [h, g.weight(width, EMBEDDINGS, scale=0.3 / width**0.5)]), g.weight(EMBEDDINGS, scale=0.01)],
      )
    ],
  )
  # Scaled so that a window has a few confident species, as with the real model.
  logits = g.op(
    "Add", [g.op("MatMul", [emb, g.weight(EMBEDDINGS, N_LABELS, scale=0.3)]), g.weight(N_LABELS, scale=1.0)]
  )
  g.op("Sigmoid", [g.op("Sub", [logits, g.const(np.array(4.5, np.float32))])], output="predictions")
  g.op("Identity", [emb], output="embeddings")
  graph = helper.make_graph(
    g.nodes,
    "acoustic",
    [helper.make_tensor_value_info("input", TensorProto.FLOAT, ["batch", 96_000])],
    [
      helper.make_tensor_value_info("predictions", TensorProto.FLOAT, ["batch", N_LABELS]),
      helper.make_tensor_value_info("embeddings", TensorProto.FLOAT, ["batch", EMBEDDINGS]),
    ],
    g.inits,
  )
  model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
  model.ir_version = 8
  out_dir.mkdir(parents=True, exist_ok=True)
  onnx.save(model, out_dir / "model.onnx")
  (out_dir / "labels.txt").write_text("".join(f"{label}\n" for label in labels(N_LABELS)), encoding="utf-8")


def main() -> int:
  parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
  parser.add_argument("out_dir", type=pathlib.Path)
  parser.add_argument("--seed", type=int, default=5)
  args = parser.parse_args()
  build(args.out_dir, args.seed)
  size = (args.out_dir / "model.onnx").stat().st_size
  print(f"{args.out_dir / 'model.onnx'}: {size:,} bytes (published: {PUBLISHED_BYTES:,})")
  return 0


if __name__ == "__main__":
  sys.exit(main())
