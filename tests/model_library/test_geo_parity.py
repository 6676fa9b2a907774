"""The geo model's species lists against the Python library's, on a generated
geo model: same rows, same order, same scores, and the same refusals."""

from __future__ import annotations

import itertools
import pathlib
import subprocess
import sys

import birdnet
import numpy as np
import pytest
from support import BUILD, SOURCE

PROBE = BUILD / "tests" / "model_library" / "geo_predict"
MAKE_MODEL = SOURCE / "tests" / "model_library" / "geo_make_model.py"

PLACES = [(52.5, 13.4), (0.0, 0.0), (-33.9, 151.2), (90.0, -180.0), (-90.0, 180.0), (64.1, -21.9)]
WEEKS = [None, 1, 20, 48]
THRESHOLDS = [0.0, 0.03, 0.5, 0.9]


@pytest.fixture(scope="module")
def geo(tmp_path_factory: pytest.TempPathFactory) -> tuple[pathlib.Path, pathlib.Path, object]:
  out = tmp_path_factory.mktemp("geo")
  subprocess.run([sys.executable, str(MAKE_MODEL), str(out), "--labels", "40", "--seed", "3"], check=True)
  model, labels = out / "model.onnx", out / "labels.txt"
  return model, labels, birdnet.load_custom("geo", "3.0", "onnx", model, labels)


def ours(
  model: pathlib.Path, labels: pathlib.Path, lat: float, lon: float, week: int | None, min_confidence: float
) -> subprocess.CompletedProcess[str]:
  week_text = "none" if week is None else str(week)
  return subprocess.run(
    [str(PROBE), str(model), str(labels), repr(lat), repr(lon), week_text, repr(min_confidence)],
    capture_output=True,
    text=True,
    timeout=60,
    check=False,
  )


def rows(done: subprocess.CompletedProcess[str]) -> list[tuple[str, float]]:
  assert done.returncode == 0, done.stderr
  # The probe prints 9 significant digits: the float32 comes back exactly.
  lines = (line.split("\t") for line in done.stdout.splitlines())
  return [(name, float(np.float32(score))) for name, score in lines]


def theirs(model: object, lat: float, lon: float, week: int | None, min_confidence: float) -> list[tuple[str, float]]:
  df = model.predict(lat, lon, week=week, min_confidence=min_confidence).to_dataframe()
  return [(str(n), float(c)) for n, c in zip(df["species_name"], df["confidence"], strict=True)]


def assert_same(got: list[tuple[str, float]], expected: list[tuple[str, float]]) -> None:
  # Both run the same graph on ONNX Runtime's CPU kernels: scores agree to the bit.
  assert [n for n, _ in got] == [n for n, _ in expected]
  assert [c for _, c in got] == [c for _, c in expected]


@pytest.mark.parametrize(("place", "week", "threshold"), list(itertools.product(PLACES, WEEKS, THRESHOLDS)))
def test_species_lists_match(geo, place, week, threshold) -> None:  # noqa: ANN001
  model, labels, reference = geo
  assert_same(rows(ours(model, labels, *place, week, threshold)), theirs(reference, *place, week, threshold))


def test_threshold_is_compared_in_float32(geo) -> None:  # noqa: ANN001
  # A threshold a hair above a float32 score, closer than half a float32 step,
  # equals that score once rounded to float32: the species stays in the list.
  model, labels, reference = geo
  scores = reference.predict(52.5, 13.4, week=20, min_confidence=0.0).species_probs
  score = float(np.sort(scores)[len(scores) // 2])
  threshold = score + float(np.spacing(np.float32(score))) / 4
  assert threshold > score and np.float32(threshold) == np.float32(score)
  expected = theirs(reference, 52.5, 13.4, 20, threshold)
  assert any(abs(c - score) < 1e-12 for _, c in expected)
  assert_same(rows(ours(model, labels, 52.5, 13.4, 20, threshold)), expected)


@pytest.mark.parametrize("week", [0, 49, -1])
def test_weeks_outside_the_year_are_refused_by_both(geo, week) -> None:  # noqa: ANN001
  model, labels, reference = geo
  with pytest.raises(ValueError):
    reference.predict(10.0, 10.0, week=week)
  done = ours(model, labels, 10.0, 10.0, week, 0.03)
  assert done.returncode == 1
  assert f"Week {week} is out of range" in done.stderr
  assert done.stdout == ""
