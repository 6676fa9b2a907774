"""Running the built bn24 for the tests: its path, and environments for the
fake analyser package (fast) and for the real one in .venv/analyzer."""

import os
import pathlib
import signal
import subprocess

import pytest

HERE = pathlib.Path(__file__).resolve().parent
SOURCE_DIR = pathlib.Path(os.environ.get("KORVEL_SOURCE_DIR", HERE.parent.parent))
BUILD_DIR = pathlib.Path(os.environ.get("KORVEL_BUILD_DIR", SOURCE_DIR / "build" / "default"))
BN24 = BUILD_DIR / "korvel_core" / "bn24" / "bn24"
FAKE_ANALYZER = HERE / "fake_analyzer"
START_METHOD = HERE / "start_method"
ANALYZER_VENV = SOURCE_DIR / ".venv" / "analyzer"
BIRDS = SOURCE_DIR / "third_party" / "bn24-test-data" / "birds"


def base_env(**extra):
  env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "VIRTUAL_ENV", "FAKE_", "KORVEL_TEST_"))}
  # The asan build embeds an uninstrumented interpreter whose leaks are not ours.
  env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
  env["PYTHONNOUSERSITE"] = "1"
  # The stand-in packages live in the source tree: no __pycache__ there.
  env["PYTHONDONTWRITEBYTECODE"] = "1"
  env.update({k: str(v) for k, v in extra.items()})
  return env


def default_sigint():
  """For preexec_fn: a runner started in the background (SIGINT ignored)
  would pass that on, and SIGINT would then do nothing to bn24 or python."""
  signal.signal(signal.SIGINT, signal.SIG_DFL)


def run_bn24(args, cwd, env, timeout=600, program=BN24):
  return subprocess.run(
    [str(program), *args],
    cwd=cwd,
    env=env,
    capture_output=True,
    encoding="utf-8",
    timeout=timeout,
    preexec_fn=default_sigint,
  )


@pytest.fixture(scope="session", autouse=True)
def built_bn24():
  assert BN24.is_file(), f"bn24 not built at {BN24}"
