"""Running the built bn24 for the tests: environments for the fake analyser
package (fast) and for the real one in .venv/analyzer."""

from __future__ import annotations

import os
import signal
import subprocess

from support import BN24, SOURCE

HERE = SOURCE / "tests" / "bn24"
FAKE_ANALYZER = HERE / "fake_analyzer"
START_METHOD = HERE / "start_method"
ANALYZER_VENV = SOURCE / ".venv" / "analyzer"
BIRDS = SOURCE / "third_party" / "bn24-test-data" / "birds"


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
