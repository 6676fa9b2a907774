"""bn3 and the optimised copy of the acoustic model it keeps in the app-data
folder: a folder it can't write and a full file system leave the job as it
would be without the copy, with a note on standard error and nothing left
behind, and the Python library birdnet still loads the folder's models after
bn3 put its copy there."""

from __future__ import annotations

import os
import pathlib
import re
import shutil
import subprocess
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper
from support import BN3
from support import app_data as app

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "model_library"))
import make_models  # noqa: E402

RESULT = "dawn.BirdNET.results.csv"


@pytest.fixture(scope="module")
def prepared(tmp_path_factory: pytest.TempPathFactory) -> dict:
  work = tmp_path_factory.mktemp("cache")
  app.make_models(work / "models", "realistic")
  app.make_recordings(work / "recordings")
  return {"models": work / "models", "recording": work / "recordings" / "a" / "dawn.wav"}


def run_bn3(
  app_data: pathlib.Path, recording: pathlib.Path, out: pathlib.Path, logs: pathlib.Path, wrap=(), home=None, args=()
):
  """bn3 on one recording; its run logs go to `logs`."""
  logs.mkdir(parents=True, exist_ok=True)
  env = dict(os.environ, BIRDNET_APP_DATA=str(app_data), TMPDIR=str(logs))
  if home is not None:
    env["HOME"] = str(home)
  command = [*wrap, str(BN3), str(recording), "-o", str(out), *args]
  return subprocess.run(command, env=env, capture_output=True, text=True, timeout=600)


def log_lines(logs: pathlib.Path) -> list[str]:
  return [line for log in sorted(logs.glob("korvel_acoustic_*.log")) for line in log.read_text().splitlines()]


def can_mount() -> bool:
  if os.geteuid() != 0 or not shutil.which("unshare"):
    return False
  probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
  return probe.returncode == 0


def test_a_plain_run_makes_the_copy_and_the_next_uses_it_with_the_same_results(prepared: dict, tmp_path: pathlib.Path):
  app_data = tmp_path / "app"
  shutil.copytree(prepared["models"], app_data)
  first = run_bn3(app_data, prepared["recording"], tmp_path / "out1", tmp_path / "logs1")
  assert first.returncode == 0, first.stderr
  entries = list((app_data / "korvel-cache" / "acoustic-v3.0").iterdir())
  assert [e.name for e in entries if not e.name.startswith(".")], entries
  second = run_bn3(app_data, prepared["recording"], tmp_path / "out2", tmp_path / "logs2")
  assert second.returncode == 0, second.stderr
  assert (tmp_path / "out1" / RESULT).read_bytes() == (tmp_path / "out2" / RESULT).read_bytes()
  assert log_lines(tmp_path / "logs1") == [] and log_lines(tmp_path / "logs2") == [], "a clean run writes no log"


def timeless(stdout: str) -> list[str]:
  """Console lines with the times of the completion lines and the memory figures left out."""
  return [
    re.sub(r" in \d+\.\d\d seconds$", " in T seconds", line)
    for line in stdout.splitlines()
    if not line.startswith("Memory:")
  ]


# A run whose only trouble was a copy that could not be made once left its run
# log in TMPDIR, one file per run, and its note reached nobody.
@pytest.mark.skipif(not can_mount(), reason="needs root and mount namespaces to make a read-only or full folder")
@pytest.mark.parametrize("kind", ["read-only", "full"])
def test_a_folder_without_room_for_the_copy_falls_back_with_a_note_and_leaves_nothing(
  prepared: dict, tmp_path: pathlib.Path, kind: str
):
  reference = tmp_path / "reference"
  shutil.copytree(prepared["models"], reference)
  plain = run_bn3(reference, prepared["recording"], tmp_path / "out_plain", tmp_path / "logs_plain")
  assert plain.returncode == 0, plain.stderr

  # The app-data folder on a tmpfs of its own, in a mount namespace of this
  # run only: made read-only, or filled up after the models were copied in.
  app_data = tmp_path / "app"
  app_data.mkdir()
  fill = (
    "mount -o remount,ro \"$1\"" if kind == "read-only" else "dd if=/dev/zero of=\"$1/filler\" bs=4k 2>/dev/null; true"
  )
  script = 'mount -t tmpfs -o size=8m tmpfs "$1" && cp -r "$2"/. "$1" && ' + fill + ' && shift 2 && exec "$@"'
  wrap = ["unshare", "-m", "sh", "-c", script, "sh", str(app_data), str(prepared["models"])]
  home = tmp_path / "home"
  home.mkdir()
  run = run_bn3(app_data, prepared["recording"], tmp_path / "out", tmp_path / "logs", wrap, home)
  assert run.returncode == 0, run.stderr
  assert (tmp_path / "out" / RESULT).read_bytes() == (tmp_path / "out_plain" / RESULT).read_bytes()
  assert {"TMPDIR": list((tmp_path / "logs").iterdir()), "HOME": list(home.iterdir())} == {"TMPDIR": [], "HOME": []}
  onnx = pathlib.Path("acoustic-models") / "v3.0" / "onnx"
  model = app_data.resolve() / onnx / next((prepared["models"] / onnx).glob("model-fp32-*.onnx")).name
  note = run.stderr.splitlines()
  assert len(note) == 1 and run.stderr.endswith("\n"), run.stderr
  assert note[0].startswith(f"Note: the optimised copy of {model} was not used ("), note[0]
  assert note[0].endswith("), so the model was loaded as it is"), note[0]
  assert timeless(run.stdout) == timeless(plain.stdout), "standard output keeps its lines"


def tree(folder: pathlib.Path) -> dict:
  return {str(p.relative_to(folder)): (p.stat().st_size, p.stat().st_mtime_ns) for p in folder.rglob("*")}


def test_birdnet_loads_the_shared_folder_after_bn3_put_its_copy_there(prepared: dict, tmp_path: pathlib.Path):
  app_data = tmp_path / "app"
  shutil.copytree(prepared["models"], app_data)
  shared = {name: tree(app_data / name) for name in ("acoustic-models", "geo-models")}
  run = run_bn3(app_data, prepared["recording"], tmp_path / "out", tmp_path / "logs")
  assert run.returncode == 0, run.stderr
  assert (app_data / "korvel-cache").is_dir()
  assert {name: tree(app_data / name) for name in shared} == shared, "birdnet's layout is left as it was"
  # Generated models can't pass birdnet's digest checks of the published
  # labels, so it is given the folder's files by path, as its own load finds them.
  onnx = app_data / "acoustic-models" / "v3.0" / "onnx"
  probe = (
    "import sys, birdnet\n"
    "m = birdnet.load_custom('acoustic', '3.0', 'onnx', sys.argv[1], sys.argv[2])\n"
    "r = m.predict([sys.argv[3]], default_confidence_threshold=0.0, n_workers=1)\n"
    "print(len(m.species_list), len(r.to_dataframe()))\n"
  )
  model = next(onnx.glob("model-fp32-*.onnx"))
  env = dict(os.environ, BIRDNET_APP_DATA=str(app_data))
  result = subprocess.run(
    [sys.executable, "-c", probe, str(model), str(onnx / "labels" / "en_us.txt"), str(prepared["recording"])],
    env=env,
    capture_output=True,
    text=True,
    timeout=600,
  )
  assert result.returncode == 0, result.stderr[-3000:]
  n_species, n_rows = map(int, result.stdout.split())
  assert n_species == app.N_ACOUSTIC and n_rows > 0


def int8_model(path: pathlib.Path, n_labels: int) -> None:
  """A model whose matrix products take int8 weights through
  DequantizeLinear, as quantized exports do. ONNX Runtime's kernels for it
  compute differently with pre-packed weights and without (by about 2e-3)."""
  g = make_models.Graph(7)
  features = g.op("ReduceMean", [make_models.log_spectrogram(g, "input")], axes=[1], keepdims=0)

  def int8_weight(rows: int, cols: int, scale: float) -> str:
    q = g.const(g.rng.integers(-127, 128, size=(rows, cols)).astype(np.int8), "q")
    return g.op("DequantizeLinear", [q, g.const(np.array(scale, np.float32)), g.const(np.array(0, np.int8))])

  hidden = g.op("Relu", [g.op("MatMul", [features, int8_weight(make_models.BINS, 96, 0.0004)])])
  logits = g.op("Add", [g.op("MatMul", [hidden, int8_weight(96, n_labels, 0.0015)]), g.weight(n_labels, scale=0.5)])
  g.op("Sigmoid", [logits], output="predictions")
  g.op("Identity", [hidden], output="embeddings")
  graph = helper.make_graph(
    g.nodes,
    "acoustic",
    [helper.make_tensor_value_info("input", TensorProto.FLOAT, ["batch", make_models.SAMPLES])],
    [
      helper.make_tensor_value_info("predictions", TensorProto.FLOAT, ["batch", n_labels]),
      helper.make_tensor_value_info("embeddings", TensorProto.FLOAT, ["batch", 96]),
    ],
    g.inits,
  )
  model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", make_models.OPSET)])
  model.ir_version = 8
  onnx.save(model, path)


def birdnet_scores(app_data: pathlib.Path, model: pathlib.Path, recording: pathlib.Path) -> dict:
  """birdnet 1.3.1's score of every (window start, species), at its defaults."""
  probe = (
    "import sys, birdnet\n"
    "m = birdnet.load_custom('acoustic', '3.0', 'onnx', sys.argv[1], sys.argv[2])\n"
    "r = m.predict([sys.argv[3]], default_confidence_threshold=0.0001, top_k=None, n_workers=1, batch_size=1)\n"
    "for x in r.to_dataframe().itertuples(index=False):\n"
    "  print(f'{float(x.start_time)}\\t{x.species_name}\\t{float(x.confidence)!r}')\n"
  )
  labels = model.parent / "labels" / "en_us.txt"
  env = dict(os.environ, BIRDNET_APP_DATA=str(app_data))
  result = subprocess.run(
    [sys.executable, "-c", probe, str(model), str(labels), str(recording)],
    env=env,
    capture_output=True,
    text=True,
    timeout=600,
  )
  assert result.returncode == 0, result.stderr[-3000:]
  scores = {}
  for line in result.stdout.splitlines():
    start, species, confidence = line.split("\t")
    scores[(round(float(start), 1), species.split("_")[0])] = float(confidence)
  return scores


def bn3_scores(result: pathlib.Path) -> dict:
  rows = [line.split(",") for line in result.read_text().splitlines()[1:]]
  return {(round(float(r[0]), 1), r[2]): float(r[4]) for r in rows}


# The optimised copy's sessions for one window at a time once ran without
# pre-packed weights; on this graph that moved scores by 3.7e-3 from
# birdnet's, which runs ONNX Runtime's defaults. The copy's proof finds that
# packing moves this model's outputs, and its sessions then always pre-pack.
def test_an_int8_model_through_the_copy_scores_as_birdnet_at_every_batch_size(prepared: dict, tmp_path: pathlib.Path):
  app_data = tmp_path / "app"
  shutil.copytree(prepared["models"], app_data)
  model = next((app_data / "acoustic-models" / "v3.0" / "onnx").glob("model-fp32-*.onnx"))
  int8_model(model, app.N_ACOUSTIC)
  blocked = tmp_path / "blocked"
  shutil.copytree(app_data, blocked)
  (blocked / "korvel-cache").write_text("a file where the cache folder would be")
  theirs = birdnet_scores(app_data, model, prepared["recording"])
  assert theirs
  runs = [("cold", app_data, "1"), ("warm", app_data, "1"), ("warm", app_data, "16"), ("plain", blocked, "1")]
  for kind, folder, batch in runs:
    out = tmp_path / f"out-{kind}-{batch}"
    run = run_bn3(folder, prepared["recording"], out, tmp_path / "logs", args=("-b", batch, "--min_conf", "0.0001"))
    assert run.returncode == 0, run.stderr
    mine = bn3_scores(out / RESULT)
    assert mine.keys() == theirs.keys(), (kind, batch)
    # Result files give four decimals: 1e-4 of parity and half a unit of rounding.
    worst = max(abs(mine[k] - theirs[k]) for k in theirs)
    assert worst <= 1.5e-4, (kind, batch, worst)
  [entry] = [p for p in (app_data / "korvel-cache" / "acoustic-v3.0").iterdir() if p.is_dir()]
  assert "\nprepack always " in (entry / "entry.txt").read_text()
