#!/usr/bin/env python3
"""Generates ONNX models around one STFT node, for the STFT kernel's tests and
benchmark.

  make_stft_models.py table OUT_DIR
      writes one model per case of CASES and OUT_DIR/cases.txt, one line per
      case: "name frame hop window onesided rank kind length" (length: of the
      signal to feed; the models take any length)
  make_stft_models.py single OUT.onnx --frame N --hop H [--length L]
      one real STFT with a Hann window, input [batch, L, 1]
  make_stft_models.py realistic OUT_DIR --frame N --hop H [--padding-mb M]
      the realistic acoustic model of make_models.py with an STFT of frame N
      and hop H in front of its convolution stack; --padding-mb adds an unused
      initializer of M MB, for a model the size of the published one
  make_stft_models.py folded OUT_DIR
      one model per case of FOLDED, where dense layers take the STFT's frames:
      its power [batch, frames, bins] folded into [batch, frames * bins]
      (Reshape, Flatten) before a MatMul, or transposed to [batch, bins,
      frames] before a MatMul over the frames; and OUT_DIR/folded.txt, one
      line per case: "name length" (the models take [batch, length])

Every model takes one float32 input "signal" and has one float32 output "y".
"""

from __future__ import annotations

import argparse
import pathlib
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.dont_write_bytecode = True  # leaves no __pycache__ in the source tree
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import make_models  # noqa: E402

OPSET = 17

# (frame, hop, window, onesided, rank, kind)
#   window: "hann" (window input), "none" (frame_length input only),
#           "both" (window and frame_length), "implicit" (neither: one frame)
#   rank:   3 for [batch, length, 1], 2 for [batch, length]
#   kind:   "float"; "complex" ([batch, length, 2]) and "double" stay with ONNX Runtime
CASES = [
  (256, 64, "hann", 1, 3, "float"),
  (256, 100, "none", 0, 3, "float"),
  (400, 160, "hann", 1, 3, "float"),
  (400, 133, "both", 0, 3, "float"),
  (512, 320, "hann", 1, 3, "float"),
  (512, 128, "none", 1, 2, "float"),
  (640, 320, "hann", 1, 3, "float"),
  (640, 320, "hann", 0, 3, "float"),
  (640, 211, "none", 1, 3, "float"),
  (1024, 256, "both", 1, 2, "float"),
  (1024, 1000, "hann", 0, 3, "float"),
  (2048, 512, "hann", 1, 3, "float"),
  (2048, 2048, "none", 0, 3, "float"),
  (777, 1, "implicit", 1, 3, "float"),
  (400, 160, "hann", 1, 3, "complex"),
  (512, 256, "hann", 0, 3, "double"),
]
LENGTH = 6000

# (after, window, batch) for the folded models, whose signal is 6000 samples
# long, with frame 512 and hop 128 (43 frames of 257 bins):
#   after:  "reshape" (Reshape to [0, -1]), "flatten" (Flatten, axis 1), "transpose"
#   window: "hann" (the bins follow from its size), "none" (frame_length only:
#           the bins are open too)
#   batch:  "named" (a symbolic batch dimension), "open" (neither size nor name)
FOLDED = [
  ("reshape", "hann", "named"),
  ("reshape", "none", "open"),
  ("flatten", "hann", "open"),
  ("flatten", "none", "named"),
  ("transpose", "hann", "named"),
  ("transpose", "none", "open"),
]
FOLDED_FRAME = 512
FOLDED_HOP = 128


def stft_node(
  inits: list, signal: str, frame: int, hop: int, window: str, onesided: int, dtype: np.dtype, name: str = "stft"
) -> onnx.NodeProto:
  inits.append(numpy_helper.from_array(np.array(hop, np.int64), "frame_step"))
  inputs = [signal, "frame_step", "", ""]
  if window in ("hann", "both"):
    inits.append(numpy_helper.from_array(np.hanning(frame).astype(dtype), "window"))
    inputs[2] = "window"
  if window in ("none", "both"):
    inits.append(numpy_helper.from_array(np.array(frame, np.int64), "frame_length"))
    inputs[3] = "frame_length"
  while inputs[-1] == "":
    inputs.pop()
  return helper.make_node("STFT", inputs, ["stft_out"], name=name, onesided=onesided)


def save(graph: onnx.GraphProto, path: pathlib.Path) -> None:
  model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
  model.ir_version = 8
  onnx.checker.check_model(model)
  onnx.save(model, path)


def case_model(
  path: pathlib.Path, frame: int, hop: int, window: str, onesided: int, rank: int, kind: str, length: int | None
) -> None:
  inits: list = []
  nodes = []
  channels = 2 if kind == "complex" else 1
  dims = ["batch", length or "length"]  # a free length lets tests try too short a signal
  shape = dims + [channels] if rank == 3 else dims
  signal = "signal"
  dtype = np.float64 if kind == "double" else np.float32
  if kind == "double":
    nodes.append(helper.make_node("Cast", [signal], ["signal_double"], to=TensorProto.DOUBLE))
    signal = "signal_double"
  nodes.append(stft_node(inits, signal, frame, hop, window, onesided, dtype))
  nodes.append(helper.make_node("Cast", ["stft_out"], ["y"], to=TensorProto.FLOAT))
  graph = helper.make_graph(
    nodes,
    "stft",
    [helper.make_tensor_value_info("signal", TensorProto.FLOAT, shape)],
    [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["batch", "frames", "bins", 2])],
    inits,
  )
  save(graph, path)


def table(out_dir: pathlib.Path) -> None:
  out_dir.mkdir(parents=True, exist_ok=True)
  lines = []
  for frame, hop, window, onesided, rank, kind in CASES:
    length = frame if window == "implicit" else LENGTH
    name = f"stft_{frame}_{hop}_{window}_{onesided}_{rank}_{kind}"
    case_model(out_dir / f"{name}.onnx", frame, hop, window, onesided, rank, kind, None)
    lines.append(f"{name} {frame} {hop} {window} {onesided} {rank} {kind} {length}\n")
  (out_dir / "cases.txt").write_text("".join(lines))


def folded_model(path: pathlib.Path, after: str, window: str, batch: str) -> None:
  g = make_models.Graph(seed=11)
  signal = g.op("Unsqueeze", ["signal", g.const(np.array([2], np.int64))])
  inputs = [signal, g.const(np.array(FOLDED_HOP, np.int64))]
  if window == "hann":
    inputs.append(g.const(np.hanning(FOLDED_FRAME).astype(np.float32)))
  else:
    inputs += ["", g.const(np.array(FOLDED_FRAME, np.int64))]
  stft = g.op("STFT", inputs, onesided=1)
  power = g.op("ReduceSum", [g.op("Mul", [stft, stft]), g.const(np.array([3], np.int64))], keepdims=0)
  frames = (LENGTH - FOLDED_FRAME) // FOLDED_HOP + 1
  bins = FOLDED_FRAME // 2 + 1
  if after == "transpose":
    over_frames = g.op("MatMul", [g.op("Transpose", [power], perm=[0, 2, 1]), g.weight(frames, 6, scale=0.05)])
    y = g.op("ReduceMean", [over_frames], axes=[1], keepdims=0)
  else:
    flat = (
      g.op("Reshape", [power, g.const(np.array([0, -1], np.int64))])
      if after == "reshape"
      else g.op("Flatten", [power], axis=1)
    )
    y = g.op("MatMul", [flat, g.weight(frames * bins, 6, scale=0.01)])
  g.op("Identity", [y], output="y")
  batch_dim = "batch" if batch == "named" else None
  graph = helper.make_graph(
    g.nodes,
    "folded",
    [helper.make_tensor_value_info("signal", TensorProto.FLOAT, [batch_dim, LENGTH])],
    [helper.make_tensor_value_info("y", TensorProto.FLOAT, [batch_dim, 6])],
    g.inits,
  )
  save(graph, path)


def folded(out_dir: pathlib.Path) -> None:
  out_dir.mkdir(parents=True, exist_ok=True)
  lines = []
  for after, window, batch in FOLDED:
    name = f"folded_{after}_{window}_{batch}"
    folded_model(out_dir / f"{name}.onnx", after, window, batch)
    lines.append(f"{name} {LENGTH}\n")
  (out_dir / "folded.txt").write_text("".join(lines))


def single(path: pathlib.Path, frame: int, hop: int, length: int) -> None:
  case_model(path, frame, hop, "hann", 1, 3, "float", length)


def realistic(out_dir: pathlib.Path, frame: int, hop: int, padding_mb: int) -> None:
  g = make_models.Graph(seed=5)
  x = g.op("Unsqueeze", ["signal", g.const(np.array([2], np.int64))])
  window = np.hanning(frame).astype(np.float32)
  stft = g.op("STFT", [x, g.const(np.array(hop, np.int64)), g.const(window)], onesided=1)
  power = g.op("ReduceSum", [g.op("Mul", [stft, stft]), g.const(np.array([3], np.int64))], keepdims=0)
  logp = g.op("Log", [g.op("Add", [power, g.const(np.array(1e-6, np.float32))])])
  emb, width = make_models.realistic_head(g, logp, 1)
  y = g.op("MatMul", [emb, g.weight(width, 10, scale=0.3)])
  if padding_mb:
    # Stands in for the published model's weights. One value is read at run
    # time at an index only the input's shape gives, so ONNX Runtime can
    # neither drop nor fold the tensor away.
    padding = g.const(np.ones(padding_mb * 262144, np.float32), "padding")
    index = g.op(
      "Sub",
      [g.op("Gather", [g.op("Shape", ["signal"]), g.const(np.array([0], np.int64))]), g.const(np.array([1], np.int64))],
    )
    picked = g.op("Gather", [padding, index])
    y = g.op("Add", [y, g.op("Mul", [picked, g.const(np.array([0.0], np.float32))])])
  g.op("Identity", [y], output="y")
  graph = helper.make_graph(
    g.nodes,
    "realistic_stft",
    [helper.make_tensor_value_info("signal", TensorProto.FLOAT, ["batch", make_models.SAMPLES])],
    [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["batch", 10])],
    g.inits,
  )
  out_dir.mkdir(parents=True, exist_ok=True)
  model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
  model.ir_version = 8
  onnx.save(model, out_dir / "model.onnx")


def main(argv: list[str]) -> int:
  parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
  sub = parser.add_subparsers(dest="kind", required=True)
  t = sub.add_parser("table")
  t.add_argument("out_dir", type=pathlib.Path)
  s = sub.add_parser("single")
  s.add_argument("out", type=pathlib.Path)
  s.add_argument("--frame", type=int, required=True)
  s.add_argument("--hop", type=int, required=True)
  s.add_argument("--length", type=int, default=make_models.SAMPLES)
  r = sub.add_parser("realistic")
  r.add_argument("out_dir", type=pathlib.Path)
  r.add_argument("--frame", type=int, required=True)
  r.add_argument("--hop", type=int, required=True)
  r.add_argument("--padding-mb", type=int, default=0)
  f = sub.add_parser("folded")
  f.add_argument("out_dir", type=pathlib.Path)
  args = parser.parse_args(argv)
  if args.kind == "table":
    table(args.out_dir)
  elif args.kind == "folded":
    folded(args.out_dir)
  elif args.kind == "single":
    single(args.out, args.frame, args.hop, args.length)
  else:
    realistic(args.out_dir, args.frame, args.hop, args.padding_mb)
  return 0


if __name__ == "__main__":
  sys.exit(main(sys.argv[1:]))
