#!/usr/bin/env python3
"""Generates small ONNX models shaped like the BirdNET V3.0 acoustic model.

  make_models.py acoustic OUT_DIR --labels N [--cost realistic] [--seed S]
                 [--output-names predictions,embeddings | --outputs KIND:NAME,...]
                 [--free-widths] [--single-window] [--non-finite nan|inf]
                 [--embedding-width W]
  make_models.py unloadable OUT_DIR

writes OUT_DIR/model.onnx and OUT_DIR/labels.txt. The model takes float32
[batch, 96000] (3 s at 32 kHz), computes a log power spectrogram with an
in-graph STFT (opset 17), and outputs "predictions" [batch, N] (sigmoid
probabilities) first and "embeddings" [batch, E] second. Scores depend on the
spectral shape of a window, so different sounds give different species.

--cost realistic adds a convolution stack so that inference, not decoding,
dominates a run (for benchmarks). --output-names renames or drops outputs, for
models that must be refused when loaded. --outputs lists the outputs in order,
each a kind and a name: kinds are "predictions" (the sigmoid scores),
"logits" (the same before the sigmoid, as wide) and "embeddings", so that
exports with other names, another order or several outputs as wide as the
labels can be made; a model's weights depend on the seed only.
--embedding-width W projects the embeddings output to W values per window
(1280 for the published model's width, which `birdnet`'s encode assumes);
the scores stay as they are without it.
--free-widths declares the outputs' widths free ([batch, ?]), so that they are
known only once the model runs. --single-window makes a model that
loads and runs one window at a time but fails at run time on larger batches. --non-finite adds NaN (or
infinity) to the scores of every third species, as a damaged export would give. Labels are "Genus speciesK_Common
name K", one per line, UTF-8, as the real label files are.

`unloadable` writes models that ONNX Runtime refuses to load, each named after
why: named.onnx and unnamed.onnx (a MatMul whose weight doesn't fit its input,
in a node with and without a name), unknown_op.onnx (an operator nobody
registered, in node "odd").
"""

from __future__ import annotations

import argparse
import pathlib
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SAMPLES = 96_000
FRAME = 512
HOP = 320
BINS = FRAME // 2 + 1
OPSET = 17
# The loudness above which a --marker model finds fault with a window.
MARKER = 0.9


def labels(n: int) -> list[str]:
  return [f"Genus species{i}_Common name {i}" for i in range(n)]


class Graph:
  def __init__(self, seed: int) -> None:
    self.nodes: list[onnx.NodeProto] = []
    self.inits: list[onnx.TensorProto] = []
    self.rng = np.random.default_rng(seed)
    self.count = 0

  def name(self, stem: str) -> str:
    self.count += 1
    return f"{stem}_{self.count}"

  def const(self, value: np.ndarray, stem: str = "c") -> str:
    name = self.name(stem)
    self.inits.append(numpy_helper.from_array(value, name))
    return name

  def op(self, op_type: str, inputs: list[str], output: str | None = None, **attrs: object) -> str:
    out = output or self.name(op_type.lower())
    self.nodes.append(helper.make_node(op_type, inputs, [out], **attrs))
    return out

  def weight(self, *shape: int, scale: float) -> str:
    return self.const((self.rng.standard_normal(shape) * scale).astype(np.float32), "w")


def log_spectrogram(g: Graph, signal: str) -> str:
  """[batch, SAMPLES] -> [batch, frames, BINS], log power, per-window mean removed."""
  x = g.op("Unsqueeze", [signal, g.const(np.array([2], np.int64))])
  window = np.hanning(FRAME).astype(np.float32)
  stft = g.op("STFT", [x, g.const(np.array(HOP, np.int64)), g.const(window)], onesided=1)
  power = g.op("ReduceSum", [g.op("Mul", [stft, stft]), g.const(np.array([3], np.int64))], keepdims=0)
  logp = g.op("Log", [g.op("Add", [power, g.const(np.array(1e-6, np.float32))])])
  # Removing the window's mean level makes scores follow spectral shape, not loudness.
  mean = g.op("ReduceMean", [logp], axes=[1, 2], keepdims=1)
  return g.op("Sub", [logp, mean])


def simple_head(g: Graph, spectrogram: str, n_labels: int) -> tuple[str, str]:
  features = g.op("ReduceMean", [spectrogram], axes=[1], keepdims=0)  # [batch, BINS]
  emb = g.op(
    "Tanh", [g.op("Add", [g.op("MatMul", [features, g.weight(BINS, 32, scale=0.15)]), g.weight(32, scale=0.1)])]
  )
  return emb, 32


def realistic_head(g: Graph, spectrogram: str, n_labels: int) -> tuple[str, int]:
  x = g.op("Unsqueeze", [spectrogram, g.const(np.array([1], np.int64))])  # [batch, 1, frames, BINS]
  channels = 1
  for out_channels, stride in ((64, 2), (128, 2), (224, 1), (224, 1), (320, 2)):
    w = g.weight(out_channels, channels, 3, 3, scale=(2.0 / (channels * 9)) ** 0.5)
    b = g.weight(out_channels, scale=0.01)
    x = g.op("Relu", [g.op("Conv", [x, w, b], kernel_shape=[3, 3], strides=[stride, stride], pads=[1, 1, 1, 1])])
    channels = out_channels
  pooled = g.op("Flatten", [g.op("GlobalAveragePool", [x])], axis=1)
  # Scaled so that, as with a real model, a window has a few confident species.
  emb = g.op("Tanh", [g.op("MatMul", [pooled, g.weight(channels, 64, scale=0.02)])])
  return emb, 64


def acoustic(
  out_dir: pathlib.Path,
  n_labels: int,
  cost: str,
  seed: int,
  outputs_wanted: list[tuple[str, str]],
  single_window: bool = False,
  free_widths: bool = False,
  non_finite: str | None = None,
  marker: str | None = None,
  fixed_batch_one: bool = False,
  embedding_width: int | None = None,
) -> None:
  """`outputs_wanted`: (kind, name) per output, in order."""
  g = Graph(seed)
  signal = "input"
  if single_window:
    signal = g.op("Reshape", [signal, g.const(np.array([1, SAMPLES], np.int64))])
  spectrogram = log_spectrogram(g, signal)
  emb, width = (realistic_head if cost == "realistic" else simple_head)(g, spectrogram, n_labels)
  weights = g.weight(width, n_labels, scale=1.0 if cost == "small" else 0.3)
  bias = g.weight(n_labels, scale=1.0)
  if cost == "realistic":
    bias = g.op("Sub", [bias, g.const(np.array(4.5, np.float32))])
  logits = g.op("Add", [g.op("MatMul", [emb, weights]), bias])
  predictions = g.op("Sigmoid", [logits])
  if non_finite:
    poison = np.zeros(n_labels, np.float32)
    poison[::3] = np.nan if non_finite == "nan" else np.inf
    predictions = g.op("Add", [predictions, g.const(poison, "poison")])
  if marker:
    # A window whose loudest sample passes MARKER is the model's trouble:
    # NaN scores for that window, or a run-time error for its whole batch.
    loudest = g.op("ReduceMax", [g.op("Abs", ["input"])], axes=[1], keepdims=1)  # [batch, 1]
    marked = g.op("Greater", [loudest, g.const(np.array(MARKER, np.float32))])
    if marker == "nan":
      poison = g.op("Where", [marked, g.const(np.array(np.nan, np.float32)), g.const(np.array(0, np.float32))])
      predictions = g.op("Add", [predictions, poison])
    else:
      # A reshape to one sample more than a window holds fails at run time.
      extra = g.op("ReduceMax", [g.op("Cast", [marked], to=TensorProto.INT64)], keepdims=0)
      width = g.op("Add", [g.const(np.array(SAMPLES, np.int64)), extra])
      shape = g.op(
        "Concat",
        [g.const(np.array([-1], np.int64)), g.op("Unsqueeze", [width, g.const(np.array([0], np.int64))])],
        axis=0,
      )
      checked = g.op("Reshape", ["input", shape])
      zero = g.op("ReduceMin", [g.op("Mul", [checked, g.const(np.array(0, np.float32))])], axes=[1], keepdims=1)
      predictions = g.op("Add", [predictions, zero])
  embeddings, embeddings_width = emb, width
  if embedding_width:
    # Beside the scores, not feeding them: a model with and without it scores alike.
    projection = g.weight(width, embedding_width, scale=0.5)
    embeddings, embeddings_width = g.op("Tanh", [g.op("MatMul", [emb, projection])]), embedding_width
  produced = {"predictions": predictions, "logits": logits, "embeddings": g.op("Identity", [embeddings])}
  dims = {"predictions": n_labels, "logits": n_labels, "embeddings": embeddings_width}

  outputs = []
  for kind, name in outputs_wanted:
    g.op("Identity", [produced[kind]], output=name)
    dim = f"width_{name}" if free_widths else dims[kind]
    outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, ["batch", dim]))
  graph = helper.make_graph(
    g.nodes,
    "acoustic",
    [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1 if fixed_batch_one else "batch", SAMPLES])],
    outputs,
    g.inits,
  )
  model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
  model.ir_version = 8
  onnx.checker.check_model(model, full_check=True)

  out_dir.mkdir(parents=True, exist_ok=True)
  onnx.save(model, out_dir / "model.onnx")
  (out_dir / "labels.txt").write_text("".join(f"{label}\n" for label in labels(n_labels)), encoding="utf-8")


def unloadable(out_dir: pathlib.Path) -> None:
  out_dir.mkdir(parents=True, exist_ok=True)

  def save(node: onnx.NodeProto, inits: list[onnx.TensorProto], name: str) -> None:
    graph = helper.make_graph(
      [node],
      name,
      [helper.make_tensor_value_info("input", TensorProto.FLOAT, ["batch", SAMPLES])],
      [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["batch", 5])],
      inits,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    onnx.save(model, out_dir / f"{name}.onnx")

  weight = numpy_helper.from_array(np.zeros((1000, 5), np.float32), "w")
  save(helper.make_node("MatMul", ["input", "w"], ["y"], name="head"), [weight], "named")
  save(helper.make_node("MatMul", ["input", "w"], ["y"]), [weight], "unnamed")
  save(helper.make_node("Frobnicate", ["input"], ["y"], name="odd"), [], "unknown_op")


def main(argv: list[str]) -> int:
  parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
  sub = parser.add_subparsers(dest="kind", required=True)
  a = sub.add_parser("acoustic")
  a.add_argument("out_dir", type=pathlib.Path)
  a.add_argument("--labels", type=int, default=20)
  a.add_argument("--cost", choices=("small", "realistic"), default="small")
  a.add_argument("--seed", type=int, default=3)
  a.add_argument(
    "--output-names",
    default="predictions,embeddings",
    help="comma-separated names of the outputs in order; fewer names drop outputs",
  )
  a.add_argument(
    "--outputs", help="comma-separated KIND:NAME per output, in order (kinds: predictions, logits, embeddings)"
  )
  a.add_argument("--free-widths", action="store_true", help="declare the outputs' widths free")
  a.add_argument("--single-window", action="store_true", help="fail at run time on batches of several windows")
  a.add_argument("--non-finite", choices=("nan", "inf"), help="poison every third species' score")
  a.add_argument(
    "--marker",
    choices=("nan", "fail"),
    help=f"windows louder than {MARKER} give NaN scores (nan) or fail their batch at run time (fail)",
  )
  a.add_argument("--fixed-batch-one", action="store_true", help="declare the input [1, samples]")
  a.add_argument("--embedding-width", type=int, help="project the embeddings output to this width")
  u = sub.add_parser("unloadable")
  u.add_argument("out_dir", type=pathlib.Path)
  args = parser.parse_args(argv)
  if args.kind == "unloadable":
    unloadable(args.out_dir)
    return 0
  if args.outputs:
    wanted = [tuple(item.split(":", 1)) for item in args.outputs.split(",") if item]
    if not wanted or any(len(w) != 2 or w[0] not in ("predictions", "logits", "embeddings") for w in wanted):
      parser.error("--outputs takes KIND:NAME items with kinds predictions, logits or embeddings")
  else:
    names = [n for n in args.output_names.split(",") if n]
    if not 1 <= len(names) <= 2:
      parser.error("--output-names takes one or two names")
    wanted = list(zip(("predictions", "embeddings"), names))
  if args.labels < 1:
    parser.error("--labels must be at least 1")
  acoustic(
    args.out_dir,
    args.labels,
    args.cost,
    args.seed,
    wanted,
    args.single_window,
    args.free_widths,
    args.non_finite,
    args.marker,
    args.fixed_batch_one,
    args.embedding_width,
  )
  return 0


if __name__ == "__main__":
  sys.exit(main(sys.argv[1:]))
