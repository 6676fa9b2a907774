#!/usr/bin/env python3
"""Generates acoustic models with the V3.0 interface but graphs shaped unlike
the test models of make_models.py, one per named variant of VARIANTS.

  make_variant_models.py list
      prints the variants' names, one per line
  make_variant_models.py write OUT_DIR [NAME ...]
      writes OUT_DIR/NAME/model.onnx and OUT_DIR/NAME/labels.txt for the
      named variants (all when none is named)

Every model takes float32 "input" [batch, 96000] (or [1, 96000], a fixed
batch of one) and outputs "predictions"
[batch, labels] (sigmoid scores), with "embeddings" [batch, width] beside it
when the variant asks for them. A variant is a set of choices, one per stage:

  front     the STFT: frame and hop, 3 or 4 inputs, the window as an
            initializer, a Constant node, a HannWindow node or absent, one- or
            two-sided, the signal shaped [batch, 96000, 1] by Unsqueeze or
            Reshape; or, without any STFT, a Slice of the first samples or a
            strided Conv over the waveform (a learnt filterbank)
  spectrum  the power by Mul, Pow or Abs, summed over the last axis named as
            3 or -1; a mel filterbank (MatMul); Log with the window's mean
            level removed
  pooling   means or sums over the frames, sums over the bins, the frames
            folded into one dense layer (Reshape [batch, frames * bins] then
            MatMul), a Transpose before a MatMul, a small conv stack, or a
            depthwise conv with a squeeze-and-excite block
  head      shared hidden layers, then MatMul, MatMul + Add, Gemm with
            transB, or MatMul on int8 weights through DequantizeLinear;
            scores first or second among the outputs
  opset     17 to 21
  storage   weights inside model.onnx, or as external data in model.onnx.data

Weights are deterministic for a variant's seed. How ONNX Runtime lays out and
pre-packs weights depends on their sizes and order, so the table holds weight
shapes whose sizes are not multiples of 64; the names of the shapes that made
the optimised copy crash say so ("w513x5", "slice52").
"""

from __future__ import annotations

import argparse
import dataclasses
import pathlib
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper

sys.dont_write_bytecode = True  # leaves no __pycache__ in the source tree
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import make_models  # noqa: E402
from make_models import SAMPLES, Graph  # noqa: E402


@dataclasses.dataclass(frozen=True)
class Variant:
  name: str
  # front: frame 0 means no STFT: the first `slice_width` samples go to the head
  frame: int = 512
  hop: int = 320
  stft_inputs: int = 3  # 3: signal, step, window; 4: ... and frame_length
  window: str = "initializer"  # "initializer", "constant", "hann_node" or "none" (4 inputs only)
  onesided: int = 1
  signal: str = "unsqueeze"  # or "reshape"
  slice_width: int = 0
  conv_front: int = 0  # with frame 0: channels of a strided Conv over the waveform
  # spectrum
  power: str = "mul"  # "mul", "pow" or "abs"
  power_axis: int = 3  # 3 or -1: the real and imaginary parts
  mel: int = 0  # filterbank width; 0: none
  log: bool = True
  # pooling: "mean_frames", "sum_frames", "sum_bins", "fold", "transpose", "conv" or "dw_se"
  pooling: str = "mean_frames"
  # head
  hidden: tuple[int, ...] = ()  # widths of the shared hidden layers
  head: str = "matmul_add"  # "matmul", "matmul_add", "gemm" or "int8"
  labels: int = 24
  embeddings: bool = False  # the last hidden layer (or the features) as a second output
  scores_second: bool = False
  opset: int = 17
  fixed_batch: bool = False  # input [1, 96000]
  external_data: bool = False
  seed: int = 11

  def __post_init__(self) -> None:
    choices = {
      "window": ("initializer", "constant", "hann_node", "none"),
      "signal": ("unsqueeze", "reshape"),
      "power": ("mul", "pow", "abs"),
      "pooling": ("mean_frames", "sum_frames", "sum_bins", "fold", "transpose", "conv", "dw_se"),
      "head": ("matmul", "matmul_add", "gemm", "int8"),
    }
    for field, allowed in choices.items():
      assert getattr(self, field) in allowed, f"{self.name}: {field} is one of {allowed}"
    assert self.stft_inputs in (3, 4) and (self.window != "none" or self.stft_inputs == 4), self.name
    fronts = (self.frame > 0) + (self.slice_width > 0) + (self.conv_front > 0)
    assert 17 <= self.opset <= 21 and fronts == 1, self.name
    assert not self.conv_front or self.pooling in ("mean_frames", "dw_se"), self.name


V = Variant
VARIANTS = [
  # The shapes found crashing: a pre-packed block after a [513, 5] weight, and
  # the smallest crasher, which needs no STFT.
  V("stft1024_bins513_matmul_w513x5", frame=1024, hop=512, head="matmul", labels=5),
  V("stft1024_bins513_matmul_w513x16", frame=1024, hop=512, head="matmul", labels=16),
  V("slice52_matmul_w52x5", frame=0, slice_width=52, head="matmul", labels=5),
  V("slice64_matmul_w64x5", frame=0, slice_width=64, head="matmul", labels=5),
  V("slice52_matmul_w52x5_opset21", frame=0, slice_width=52, head="matmul", labels=5, opset=21),
  V("slice100_gemm_w7x100", frame=0, slice_width=100, head="gemm", labels=7),
  # STFT forms
  V("stft256_hop64_initializer", frame=256, hop=64),
  V("stft400_hop160_constant_window", frame=400, hop=160, window="constant"),
  V("stft512_hann_node", window="hann_node"),
  V("stft640_4inputs_window_and_length", frame=640, hop=320, stft_inputs=4),
  V("stft512_4inputs_no_window", stft_inputs=4, window="none"),
  V("stft2048_hop1024", frame=2048, hop=1024, labels=13),
  V("stft1024_twosided", frame=1024, hop=500, onesided=0, labels=9),
  V("stft512_twosided_hann_node", onesided=0, window="hann_node"),
  V("stft512_reshape_signal", signal="reshape"),
  V("stft768_reshape_constant_window", frame=768, hop=384, signal="reshape", window="constant", labels=31),
  # What follows the STFT
  V("power_pow", power="pow"),
  V("power_abs_axis_minus1", power="abs", power_axis=-1),
  V("power_mul_no_log", log=False, labels=10),
  V("mel40_log_mean", frame=1024, hop=512, mel=40),
  V("mel37_sum_frames", frame=800, hop=400, mel=37, pooling="sum_frames", labels=19),
  V("sum_bins_frames_dense", frame=1024, hop=1000, pooling="sum_bins", labels=6),
  V("fold_frames_bins1024_hop512", frame=1024, hop=512, pooling="fold", labels=5),
  V("fold_frames_mel24", frame=2048, hop=2048, mel=24, pooling="fold", labels=11),
  V("transpose_before_matmul", frame=1024, hop=2000, pooling="transpose", labels=7),
  # Heads
  V("gemm_transb", head="gemm"),
  V("gemm_transb_bins513", frame=1024, hop=512, head="gemm", labels=5),
  V("hidden_37_11", hidden=(37, 11), embeddings=True),
  V("hidden_13_scores_second", hidden=(13,), embeddings=True, scores_second=True, labels=29),
  V("hidden_99_gemm_mel61", mel=61, hidden=(99,), head="gemm", labels=3),
  V("conv_stack", frame=512, hop=512, pooling="conv", embeddings=True, labels=17),
  V("conv_stack_bins513", frame=1024, hop=1024, pooling="conv", head="matmul", labels=5),
  # Opsets
  V("opset18_mel40_hidden21", opset=18, mel=40, hidden=(21,)),
  V("opset19_hann_node_reshape", opset=19, window="hann_node", signal="reshape", labels=5),
  V("opset20_bins513_gemm", opset=20, frame=1024, hop=512, head="gemm", labels=5),
  V("opset21_conv_scores_second", opset=21, pooling="conv", embeddings=True, scores_second=True, labels=9),
  # Forms of published exports
  V("int8_dequantize_matmul", hidden=(48,), head="int8", labels=21),
  V("fixed_batch_of_one", fixed_batch=True, labels=15),
  V("conv_front_no_stft", frame=0, conv_front=24, labels=12),
  V("depthwise_squeeze_excite", frame=1024, hop=512, pooling="dw_se", embeddings=True, labels=14),
  V("conv_front_depthwise_squeeze_excite", frame=0, conv_front=16, pooling="dw_se", labels=8),
  V("external_data_hidden_64", hidden=(64,), external_data=True, labels=27),
]


def frames(v: Variant) -> int:
  return (SAMPLES - v.frame) // v.hop + 1


def bins(v: Variant) -> int:
  return v.frame // 2 + 1 if v.onesided else v.frame


def reduce(g: Graph, v: Variant, op: str, x: str, axes: list[int], keepdims: int = 0) -> str:
  """ReduceSum takes its axes as an input from opset 13, the other
  reductions from opset 18."""
  if op == "ReduceSum" or v.opset >= 18:
    return g.op(op, [x, g.const(np.array(axes, np.int64))], keepdims=keepdims)
  return g.op(op, [x], axes=axes, keepdims=keepdims)


def scale(g: Graph, x: str, factor: float) -> str:
  return g.op("Mul", [x, g.const(np.array(factor, np.float32))])


def window(g: Graph, v: Variant) -> str:
  values = np.hanning(v.frame).astype(np.float32)
  if v.window == "initializer":
    return g.const(values, "window")
  if v.window == "constant":
    return g.op("Constant", [], value=onnx.numpy_helper.from_array(values, g.name("window")))
  if v.window == "hann_node":
    return g.op("HannWindow", [g.const(np.array(v.frame, np.int64))], periodic=1)
  return ""


CONV_FRONT_KERNEL, CONV_FRONT_STRIDE = 400, 160


def conv_front(g: Graph, v: Variant) -> tuple[str, int]:
  """[batch, frames, channels] from a strided Conv over the waveform, with
  the log of its rectified output, as a learnt filterbank gives."""
  x = g.op("Unsqueeze", ["input", g.const(np.array([1], np.int64))])  # [batch, 1, samples]
  w = g.weight(v.conv_front, 1, CONV_FRONT_KERNEL, scale=CONV_FRONT_KERNEL**-0.5)
  x = g.op("Conv", [x, w], kernel_shape=[CONV_FRONT_KERNEL], strides=[CONV_FRONT_STRIDE])
  x = g.op("Log", [g.op("Add", [g.op("Abs", [x]), g.const(np.array(1e-3, np.float32))])])
  return g.op("Transpose", [x], perm=[0, 2, 1]), v.conv_front


def spectrum(g: Graph, v: Variant) -> tuple[str, int]:
  """[batch, frames, width] from the input, and the width."""
  if v.conv_front:
    return conv_front(g, v)
  if v.signal == "unsqueeze":
    x = g.op("Unsqueeze", ["input", g.const(np.array([2], np.int64))])
  else:
    x = g.op("Reshape", ["input", g.const(np.array([-1, SAMPLES, 1], np.int64))])
  inputs = [x, g.const(np.array(v.hop, np.int64)), window(g, v)]
  if v.stft_inputs == 4:
    inputs.append(g.const(np.array(v.frame, np.int64)))
  stft = g.op("STFT", inputs, onesided=v.onesided)
  if v.power == "mul":
    power = g.op("Mul", [stft, stft])
  elif v.power == "pow":
    power = g.op("Pow", [stft, g.const(np.array(2.0, np.float32))])
  else:
    power = g.op("Abs", [stft])
  x, width = reduce(g, v, "ReduceSum", power, [v.power_axis]), bins(v)
  if v.mel:
    # Non-negative and summing to about one per band, as a mel filterbank does.
    filterbank = np.abs(g.rng.standard_normal((width, v.mel))).astype(np.float32) / width
    x, width = g.op("MatMul", [x, g.const(filterbank, "mel")]), v.mel
  if v.log:
    x = g.op("Log", [g.op("Add", [x, g.const(np.array(1e-6, np.float32))])])
    # Without the window's mean level, scores follow the spectral shape.
    x = g.op("Sub", [x, reduce(g, v, "ReduceMean", x, [1, 2], keepdims=1)])
  else:
    x = scale(g, x, 1.0 / v.frame**2)
  return x, width


def pooled(g: Graph, v: Variant, x: str, width: int) -> tuple[str, int]:
  """[batch, features] from [batch, frames, width], and the feature count."""
  n = frames(v)
  if v.pooling == "mean_frames":
    return reduce(g, v, "ReduceMean", x, [1]), width
  if v.pooling == "sum_frames":
    return scale(g, reduce(g, v, "ReduceSum", x, [1]), 1.0 / n), width
  if v.pooling == "sum_bins":
    return scale(g, reduce(g, v, "ReduceSum", x, [2]), 1.0 / width), n
  if v.pooling == "fold":
    return g.op("Reshape", [x, g.const(np.array([0, -1], np.int64))]), n * width
  if v.pooling == "transpose":
    x = g.op("Transpose", [x], perm=[0, 2, 1])  # [batch, width, frames]
    x = g.op("MatMul", [x, g.weight(n, 3, scale=n**-0.5)])
    return reduce(g, v, "ReduceMean", x, [2]), width
  x = g.op("Unsqueeze", [x, g.const(np.array([1], np.int64))])
  if v.pooling == "dw_se":
    return depthwise_squeeze_excite(g, x)
  # A small conv stack of odd channel counts.
  channels = 1
  for out_channels, kernel in ((3, 3), (5, 5)):
    w = g.weight(out_channels, channels, kernel, kernel, scale=(2.0 / (channels * kernel * kernel)) ** 0.5)
    pad = kernel // 2
    x = g.op(
      "Conv", [x, w, g.weight(out_channels, scale=0.01)], kernel_shape=[kernel, kernel], strides=[2, 2], pads=[pad] * 4
    )
    x = g.op("Relu", [x])
    channels = out_channels
  return g.op("Flatten", [g.op("GlobalAveragePool", [x])], axis=1), channels


def depthwise_squeeze_excite(g: Graph, x: str) -> tuple[str, int]:
  """[batch, channels] from [batch, 1, frames, width]: a stem conv, a
  depthwise conv, then channels reweighted by their squeezed means."""
  channels = 12
  x = g.op("Relu", [g.op("Conv", [x, g.weight(channels, 1, 3, 3, scale=0.4)], kernel_shape=[3, 3], strides=[2, 2])])
  depthwise = g.weight(channels, 1, 3, 3, scale=0.4)
  x = g.op("Relu", [g.op("Conv", [x, depthwise], kernel_shape=[3, 3], pads=[1] * 4, group=channels)])
  squeezed = g.op("GlobalAveragePool", [x])
  squeezed = g.op("Relu", [g.op("Conv", [squeezed, g.weight(3, channels, 1, 1, scale=0.5)], kernel_shape=[1, 1])])
  gate = g.op("Sigmoid", [g.op("Conv", [squeezed, g.weight(channels, 3, 1, 1, scale=0.5)], kernel_shape=[1, 1])])
  x = g.op("Mul", [x, gate])
  return g.op("Flatten", [g.op("GlobalAveragePool", [x])], axis=1), channels


def dense(g: Graph, x: str, inputs: int, outputs: int, kind: str) -> str:
  w_scale = inputs**-0.5
  if kind == "int8":
    # Weights stored as int8 with a per-column scale, as quantised exports keep them.
    weights = g.rng.standard_normal((inputs, outputs)) * w_scale
    scales = (np.abs(weights).max(axis=0) / 127).astype(np.float32)
    quantised = np.clip(np.round(weights / scales), -127, 127).astype(np.int8)
    w = g.op("DequantizeLinear", [g.const(quantised, "w_int8"), g.const(scales, "w_scale")], axis=1)
    return g.op("Add", [g.op("MatMul", [x, w]), g.weight(outputs, scale=0.1)])
  if kind == "gemm":
    return g.op("Gemm", [x, g.weight(outputs, inputs, scale=w_scale), g.weight(outputs, scale=0.1)], transB=1)
  y = g.op("MatMul", [x, g.weight(inputs, outputs, scale=w_scale)])
  return g.op("Add", [y, g.weight(outputs, scale=0.1)]) if kind == "matmul_add" else y


def normalised(g: Graph, v: Variant, x: str) -> str:
  """Per window, zero mean and unit spread over the features, so that the
  sigmoid doesn't saturate whatever the front made."""
  centred = g.op("Sub", [x, reduce(g, v, "ReduceMean", x, [1], keepdims=1)])
  spread = reduce(g, v, "ReduceMean", g.op("Mul", [centred, centred]), [1], keepdims=1)
  return g.op("Div", [centred, g.op("Sqrt", [g.op("Add", [spread, g.const(np.array(1e-6, np.float32))])])])


def model(v: Variant) -> onnx.ModelProto:
  g = Graph(v.seed)
  if v.frame or v.conv_front:
    x, width = pooled(g, v, *spectrum(g, v))
    x = normalised(g, v, x)
  else:
    starts, ends, axes = (g.const(np.array([n], np.int64)) for n in (0, v.slice_width, 1))
    x, width = g.op("Slice", ["input", starts, ends, axes]), v.slice_width
  for hidden in v.hidden:
    x, width = g.op("Tanh", [dense(g, x, width, hidden, "matmul_add")]), hidden
  produced = {"predictions": (g.op("Sigmoid", [dense(g, x, width, v.labels, v.head)]), v.labels)}
  if v.embeddings:
    # bn3 finds the scores by their width, so the embeddings' must differ.
    assert width != v.labels, f"{v.name}: embeddings as wide as the scores"
    produced["embeddings"] = (x, width)
  order = sorted(produced, reverse=not v.scores_second)  # "embeddings" < "predictions"
  outputs = []
  for name in order:
    tensor, dim = produced[name]
    g.op("Identity", [tensor], output=name)
    outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, ["batch", dim]))
  for node in g.nodes:
    node.name = node.output[0]  # so that load errors name the node
  graph = helper.make_graph(
    g.nodes,
    v.name,
    [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1 if v.fixed_batch else "batch", SAMPLES])],
    outputs,
    g.inits,
  )
  opsets = [helper.make_opsetid("", v.opset)]
  result = helper.make_model(graph, opset_imports=opsets)
  result.ir_version = helper.find_min_ir_version_for(opsets)
  onnx.checker.check_model(result, full_check=True)
  return result


def write(out_dir: pathlib.Path, v: Variant) -> None:
  folder = out_dir / v.name
  folder.mkdir(parents=True, exist_ok=True)
  if v.external_data:
    onnx.save(
      model(v), folder / "model.onnx", save_as_external_data=True, location="model.onnx.data", size_threshold=256
    )
  else:
    onnx.save(model(v), folder / "model.onnx")
  (folder / "labels.txt").write_text("".join(f"{label}\n" for label in make_models.labels(v.labels)), encoding="utf-8")


def main(argv: list[str]) -> int:
  parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
  sub = parser.add_subparsers(dest="command", required=True)
  sub.add_parser("list")
  w = sub.add_parser("write")
  w.add_argument("out_dir", type=pathlib.Path)
  w.add_argument("names", nargs="*")
  args = parser.parse_args(argv)
  by_name = {v.name: v for v in VARIANTS}
  assert len(by_name) == len(VARIANTS), "variant names must be unique"
  if args.command == "list":
    print("\n".join(by_name))
    return 0
  unknown = [name for name in args.names if name not in by_name]
  if unknown:
    parser.error("unknown variants: " + ", ".join(unknown))
  for name in args.names or by_name:
    write(args.out_dir, by_name[name])
  return 0


if __name__ == "__main__":
  sys.exit(main(sys.argv[1:]))
