"""bn3 sends nothing and leaves nothing behind: with its models in the cache it
opens no network socket, and the user's home and temporary folders stay as
they were, however long it runs.

Official ONNX Runtime builds carry a telemetry uploader that is on by default:
it writes a device id and an event store under ~/.cache, a session file in
TMPDIR, and after about 10 s starts name lookups for its upload. Each command
runs here in a network namespace of its own (nothing can leave even if the
opt-out broke), under strace, with HOME and TMPDIR fresh and empty, and
without any variable that would make ONNX Runtime opt out by itself.
"""

from __future__ import annotations

import os
import pathlib
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest
import soundfile as sf
from support import BN3
from support import app_data as app
from support.cancel import write_long_silence

# ONNX Runtime's own opt-out, and the variables by which it takes a process
# for a CI job and stays quiet on its own; bn3 must be quiet without them.
# XDG_CACHE_HOME would move its store out of the fresh HOME.
ORT_QUIETING = [
  "ORT_DISABLE_TELEMETRY",
  "ORT_TELEMETRY_DISABLED",
  "ORT_RUNNING_UNIT_TESTS",
  "CI",
  "TF_BUILD",
  "GITHUB_ACTIONS",
  "GITLAB_CI",
  "CIRCLECI",
  "TRAVIS",
  "JENKINS_URL",
  "CODEBUILD_BUILD_ID",
  "BUILDKITE",
  "TEAMCITY_VERSION",
  "APPVEYOR",
  "BITBUCKET_BUILD_NUMBER",
  "SYSTEM_TEAMFOUNDATIONCOLLECTIONURI",
  "XDG_CACHE_HOME",
]
# The uploader first wakes about 9 s after the environment is made, then every
# few seconds; the analysis is stopped after this long, still busy.
ANALYSIS_SECONDS = 16
INET_SOCKET = re.compile(r"socket\(AF_INET6?,")


def isolation_problem() -> str | None:
  """Why commands can't be run cut off from the network and traced, if so."""
  if shutil.which("strace") is None:
    return "strace is not installed (scripts/setup.d/apt-packages.txt installs it)"
  probe = subprocess.run(
    ["unshare", "-n", "strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=socket", "true"],
    capture_output=True,
    text=True,
    check=False,
  )
  if probe.returncode != 0:
    return (
      f"can't run a traced command in a network namespace of its own (needs root and ptrace): {probe.stderr.strip()}"
    )
  return None


@pytest.fixture(scope="module")
def app_data(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
  problem = isolation_problem()
  if problem:
    pytest.skip(problem)
  root = tmp_path_factory.mktemp("app_data")
  app.make_models(root)
  return root


class Isolated:
  """One command's fresh HOME and TMPDIR, and its system-call trace."""

  def __init__(self, root: pathlib.Path) -> None:
    self.home, self.tmp, self.trace = root / "home", root / "tmp", root / "strace.txt"
    self.home.mkdir()
    self.tmp.mkdir()

  def run(
    self, command: list[str], app_data: pathlib.Path, cwd: pathlib.Path, inherited: str | None
  ) -> subprocess.CompletedProcess[str]:
    env = {k: v for k, v in os.environ.items() if k not in ORT_QUIETING}
    env |= {"HOME": str(self.home), "TMPDIR": str(self.tmp), "BIRDNET_APP_DATA": str(app_data)}
    if inherited is not None:
      env["ORT_DISABLE_TELEMETRY"] = inherited
    traced = ["unshare", "-n", "strace", "-f", "-qq", "-o", str(self.trace), "-e", "trace=socket"]
    return subprocess.run(traced + command, cwd=cwd, env=env, capture_output=True, text=True, timeout=300)

  def left_behind(self) -> list[str]:
    return sorted(str(p) for folder in (self.home, self.tmp) for p in folder.rglob("*"))

  def network_sockets(self) -> list[str]:
    return [line for line in self.trace.read_text().splitlines() if INET_SOCKET.search(line)]


def test_the_check_sees_onnx_runtime_telemetry(app_data: pathlib.Path, tmp_path: pathlib.Path) -> None:
  """Without the opt-out, ONNX Runtime (the test environment's) does leave its
  store in HOME here: an empty HOME after a bn3 run means something."""
  probe = "import onnxruntime, sys; onnxruntime.InferenceSession(sys.argv[1])"
  model = next((app_data / "geo-models").rglob("*.onnx"))
  isolated = Isolated(tmp_path)
  done = isolated.run([sys.executable, "-c", probe, str(model)], app_data, tmp_path, inherited=None)
  assert done.returncode == 0, done.stderr
  assert any("onnxruntime" in p for p in isolated.left_behind()), (
    "ONNX Runtime left nothing in a fresh HOME: this check can't tell telemetry from its absence"
  )


def long_analysis(cwd: pathlib.Path) -> list[str]:
  """An analysis far longer than ANALYSIS_SECONDS on any machine and any
  number of cores, from small files: windows 0.01 s apart, over one recording
  under 20 names and a day of silence stored as a sparse file."""
  t = np.arange(16000 * 20) / 16000
  sf.write(cwd / "dawn.wav", (0.3 * np.sin(2 * np.pi * 1500 * t)).astype(np.float32), 16000, subtype="PCM_16")
  (cwd / "rec").mkdir()
  for i in range(20):
    (cwd / "rec" / f"dawn{i}.wav").symlink_to(cwd / "dawn.wav")
  write_long_silence(cwd / "rec" / "day.wav", hours=24)
  analysis = [str(BN3), "rec", "-o", "out", "-t", "1", "--audio_speed", "0.1", "--overlap", "2.9"]
  return ["timeout", "-s", "TERM", str(ANALYSIS_SECONDS)] + analysis


@pytest.mark.parametrize(
  ("command", "inherited"),
  [
    ("analysis", None),
    ("species list", "0"),
    ("taxonomy", None),
  ],
)
def test_no_socket_and_nothing_left_in_home_or_tmpdir(
  app_data: pathlib.Path, tmp_path: pathlib.Path, command: str, inherited: str | None
) -> None:
  """`inherited`: a value of ONNX Runtime's opt-out variable that bn3 finds in
  its environment and must not take as consent."""
  work = tmp_path / "work"
  work.mkdir()
  if command == "analysis":
    args = long_analysis(work)
  elif command == "species list":
    args = [str(BN3), "--species_list", "species.txt", "--lat", "52.5", "--lon", "13.4"]
  else:
    args = [str(BN3), "--taxonomy", "taxonomy.txt"]
  isolated = Isolated(tmp_path)
  done = isolated.run(args, app_data, work, inherited)

  if command == "analysis":
    # 124: timeout's status when the time ran out and it sent the signal.
    assert done.returncode == 124 and done.stdout.splitlines()[-1] == "Cancelled", (
      f"the analysis must still be running after {ANALYSIS_SECONDS} s: {done.stdout[-500:]} {done.stderr}"
    )
  else:
    assert done.returncode == 0, done.stderr
  assert {"left in HOME or TMPDIR": isolated.left_behind(), "network sockets": isolated.network_sockets()} == {
    "left in HOME or TMPDIR": [],
    "network sockets": [],
  }
