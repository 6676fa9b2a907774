"""The benchmark programs run through every mode on a small model and a
short recording, so that a change to the library's interfaces can't leave a
benchmark broken until someone next needs its figures. Only that each mode
runs and prints its figures is checked: the figures themselves are the
benchmarks' business."""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys

import pytest
import soundfile as sf
from support import BUILD, SOURCE
from support import app_data as app

TOOLS = BUILD / "bench"


@pytest.fixture(scope="module")
def fixture(tmp_path_factory: pytest.TempPathFactory) -> dict[str, str]:
  root = tmp_path_factory.mktemp("bench_tools")
  app.make_models(root / "app_data")
  onnx = next((root / "app_data" / "acoustic-models/v3.0/onnx").glob("*.onnx"))
  recording = root / "short.wav"
  sf.write(recording, app.tone(22050, 7.5, 1500.0, seed=2), 22050, subtype="PCM_16")
  stft = root / "stft.onnx"
  subprocess.run(
    [
      sys.executable,
      str(SOURCE / "tests/model_library/make_stft_models.py"),
      "single",
      str(stft),
      "--frame",
      "640",
      "--hop",
      "320",
    ],
    check=True,
    capture_output=True,
  )
  return {
    "root": str(root),
    "model": str(onnx),
    "labels": str(onnx.parent / "labels" / "en_us.txt"),
    "recording": str(recording),
    "stft": str(stft),
  }


# Each command's words; {name} is taken from the fixture.
COMMANDS = {
  "e2e": "bench_acoustic e2e --model {model} --labels {labels} --workers 2 --batch 4 {recording}",
  "bare": "bench_acoustic bare --model {model} --workers 2 --batch 4 {recording}",
  "bare without pre-packing": "bench_acoustic bare --model {model} --workers 1 --batch 4 --no-prepack {recording}",
  "decode": "bench_acoustic decode {recording}",
  "save and start": "bench_acoustic save --model {model} --out {root}/copy",
  "stft ours": "bench_stft run --model {stft} --kernel ours --batch 2 --samples 96000 --threads 1 --repeats 1",
  "stft ort": "bench_stft run --model {stft} --kernel ort --batch 2 --samples 96000 --threads 1 --repeats 1",
  "length pass": "bench_length_pass {recording}",
  "fma peak": "bench_fma_peak --threads 1 --seconds 0.05 --warmup 0.01",
}


def run(words: str, fixture: dict[str, str]) -> subprocess.CompletedProcess[str]:
  command = [str(TOOLS / w) if i == 0 else w.format(**fixture) for i, w in enumerate(words.split())]
  env = dict(os.environ, ORT_DISABLE_TELEMETRY="1")
  return subprocess.run(command, capture_output=True, text=True, timeout=300, env=env)


@pytest.mark.parametrize("case", COMMANDS)
def test_each_mode_runs_and_prints_its_figures(case: str, fixture: dict[str, str]) -> None:
  done = run(COMMANDS[case], fixture)
  assert done.returncode == 0, done.stderr
  if case == "save and start":
    copy = pathlib.Path(fixture["root"]) / "copy" / "model.onnx"
    done = run(f"bench_acoustic start --model {copy} --batch 4", fixture)
    assert done.returncode == 0, done.stderr
  figures = json.loads(done.stdout.strip().splitlines()[-1])
  assert figures, done.stdout
