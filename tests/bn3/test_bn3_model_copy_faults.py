"""bn3's optimised model copy when things go wrong around it while it is
built and proven: a copy that crashes in its proof, a sync that fails, a
file-size limit below the weights, a hangup to a bn3 started under nohup.
Each time the job ends as it would without the copy, with the plain load's
result bytes; only a crash is recorded as a refusal, and a later run without
the fault makes and uses the copy. The planted and damaged files of a
finished copy are a table of the cache's own tests (model_cache_test.cpp).
The crash and the failed sync come from a preloaded probe
(tests/support/fault_probe.c)."""

from __future__ import annotations

import dataclasses
import os
import pathlib
import resource
import shutil
import signal
import subprocess
import time
from collections.abc import Callable

import pytest
from support import BN3, BUILD
from support import app_data as app

PROBE = BUILD / "tests" / "libkorvel_fault_probe.so"
RESULT = "dawn.BirdNET.results.csv"
CACHE = pathlib.Path("korvel-cache") / "acoustic-v3.0"


def bn3_command(recording: pathlib.Path, out: pathlib.Path) -> list[str]:
  # Every score in the result file, so that any change of bytes shows.
  return [str(BN3), str(recording), "-o", str(out), "--min_conf", "0.001"]


@pytest.fixture(scope="module")
def prepared(tmp_path_factory: pytest.TempPathFactory) -> dict:
  work = tmp_path_factory.mktemp("faults")
  app.make_models(work / "models", "realistic")
  app.make_recordings(work / "recordings")
  recording = work / "recordings" / "a" / "dawn.wav"
  # The plain load's bytes: a file where the cache folder would be.
  plain_app = work / "plain"
  shutil.copytree(work / "models", plain_app)
  (plain_app / "korvel-cache").write_text("blocked")
  run = run_bn3(plain_app, recording, work / "plain-out", work / "plain-logs")
  assert run.returncode == 0, run.stderr
  # The size of the copy's weights, for a file-size limit below it.
  sized_app = work / "sized"
  shutil.copytree(work / "models", sized_app)
  run = run_bn3(sized_app, recording, work / "sized-out", work / "sized-logs")
  assert run.returncode == 0, run.stderr
  [entry] = entries(sized_app)
  assert len((work / "plain-out" / RESULT).read_text().splitlines()) > 10, "the plain load's rows"
  return {
    "models": work / "models",
    "recording": recording,
    "plain": (work / "plain-out" / RESULT).read_bytes(),
    "weights_size": (entry / "weights.bin").stat().st_size,
  }


def bn3_env(app_data: pathlib.Path, logs: pathlib.Path, faults: dict[str, str]) -> dict[str, str]:
  env = dict(os.environ, BIRDNET_APP_DATA=str(app_data), TMPDIR=str(logs))
  if faults:
    env.update(faults)
    env["LD_PRELOAD"] = str(PROBE)
    # Under AddressSanitizer the probe is loaded before its runtime, harmless
    # as the probe allocates nothing; and the crash it makes must end the
    # child by its signal, as it would in a build without the sanitizer.
    asan = [os.environ.get("ASAN_OPTIONS", ""), "verify_asan_link_order=0", "handle_segv=0"]
    env["ASAN_OPTIONS"] = ":".join(filter(None, asan))
  return env


def run_bn3(app_data: pathlib.Path, recording: pathlib.Path, out: pathlib.Path, logs: pathlib.Path, **faults: str):
  logs.mkdir(parents=True, exist_ok=True)
  return subprocess.run(
    bn3_command(recording, out),
    env=bn3_env(app_data, logs, faults),
    capture_output=True,
    text=True,
    timeout=300,
  )


def children(pid: int) -> list[int]:
  found = []
  for entry in pathlib.Path("/proc").iterdir():
    if not entry.name.isdigit():
      continue
    try:
      stat = (entry / "stat").read_text()
    except OSError:
      continue
    if int(stat[stat.rindex(")") + 2 :].split()[1]) == pid:
      found.append(int(entry.name))
  return found


def nohup_hangup_while_proving(app_data, recording, out, logs) -> subprocess.CompletedProcess:
  """bn3 as a desktop launcher starts it (under nohup, in a session of its
  own); a hangup reaches its whole process group while the copy is proven."""
  logs.mkdir(parents=True, exist_ok=True)

  def under_nohup() -> None:
    signal.signal(signal.SIGHUP, signal.SIG_IGN)

  process = subprocess.Popen(
    bn3_command(recording, out),
    env=bn3_env(app_data, logs, {}),
    stdout=subprocess.PIPE,
    stderr=subprocess.PIPE,
    text=True,
    start_new_session=True,
    preexec_fn=under_nohup,
  )
  hung_up = False
  deadline = time.monotonic() + 120
  while process.poll() is None and time.monotonic() < deadline:
    if children(process.pid):
      os.killpg(process.pid, signal.SIGHUP)
      hung_up = True
      break
    time.sleep(0.002)
  stdout, stderr = process.communicate(timeout=300)
  assert hung_up, "the proof's child was never seen"
  return subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)


def with_file_size_limit(limit: int):
  def run(app_data, recording, out, logs) -> subprocess.CompletedProcess:
    logs.mkdir(parents=True, exist_ok=True)

    def limited() -> None:
      resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))

    return subprocess.run(
      bn3_command(recording, out),
      env=bn3_env(app_data, logs, {}),
      capture_output=True,
      text=True,
      timeout=300,
      preexec_fn=limited,
    )

  return run


def said(run: subprocess.CompletedProcess, logs: pathlib.Path) -> str:
  """What bn3 said besides its documented lines: standard error and any run log."""
  return run.stderr + "".join(log.read_text() for log in logs.glob("korvel_acoustic_*.log"))


def cache_names(app_data: pathlib.Path) -> list[str]:
  folder = app_data / CACHE
  return sorted(p.name for p in folder.iterdir()) if folder.is_dir() else []


def entries(app_data: pathlib.Path) -> list[pathlib.Path]:
  folder = app_data / CACHE
  return sorted(p for p in folder.iterdir() if p.is_dir() and not p.name.startswith(".")) if folder.is_dir() else []


@pytest.fixture()
def app_data(prepared: dict, tmp_path: pathlib.Path) -> pathlib.Path:
  folder = tmp_path / "app"
  shutil.copytree(prepared["models"], folder)
  return folder


@dataclasses.dataclass
class Fault:
  # The first run, under the fault: (app_data, recording, out, logs, prepared) -> run.
  first_run: Callable
  refused: bool  # recorded as a refusal, so no later run makes the copy
  built_at_once: bool  # the fault doesn't keep the first run from making the copy
  said: str  # what the first run says of the copy, on standard error or in its log


def with_probe(**faults: str) -> Callable:
  return lambda a, r, o, lg, prepared: run_bn3(a, r, o, lg, **faults)


FAULTS = {
  "proof-crashes": Fault(with_probe(KORVEL_FAULT_FORK_CHILD="crash"), True, False, "crashed with signal 11"),
  # A name under the cache folder, which the fixture makes: every sync of the build fails.
  "sync-fails": Fault(
    lambda a, r, o, lg, prepared: run_bn3(a, r, o, lg, KORVEL_FAULT_FSYNC_UNDER=str(a / CACHE)),
    False,
    False,
    "cannot sync",
  ),
  # Once, every cold start under such a limit died of SIGXFSZ, with no
  # message and no result.
  "file-size-limit-below-the-weights": Fault(
    lambda a, r, o, lg, prepared: with_file_size_limit(prepared["weights_size"] // 2)(a, r, o, lg),
    False,
    False,
    "the optimised copy could not be made",
  ),
  # Once, the child had SIGHUP reset and died of it; the good copy was then
  # recorded as refused for good.
  "hangup-under-nohup": Fault(lambda a, r, o, lg, prepared: nohup_hangup_while_proving(a, r, o, lg), False, True, ""),
}


@pytest.mark.parametrize("name", FAULTS)
def test_a_fault_while_the_copy_is_made_leaves_the_job_as_the_plain_load_and_only_a_crash_refuses(
  prepared: dict, app_data: pathlib.Path, tmp_path: pathlib.Path, name: str
):
  fault = FAULTS[name]
  (app_data / CACHE).mkdir(parents=True)
  first = fault.first_run(app_data, prepared["recording"], tmp_path / "out1", tmp_path / "logs1", prepared)
  assert first.returncode == 0, first.stderr
  assert (tmp_path / "out1" / RESULT).read_bytes() == prepared["plain"]
  refusals = [n for n in cache_names(app_data) if n.endswith(".refused")]
  assert bool(refusals) == fault.refused, cache_names(app_data)
  assert len(entries(app_data)) == (1 if fault.built_at_once else 0), "a copy that failed is not published"
  assert [n for n in cache_names(app_data) if n.startswith(".") and n != ".lock"] == [], "nothing half-built is left"
  assert fault.said in said(first, tmp_path / "logs1")

  again = run_bn3(app_data, prepared["recording"], tmp_path / "out2", tmp_path / "logs2")
  assert again.returncode == 0, again.stderr
  assert (tmp_path / "out2" / RESULT).read_bytes() == prepared["plain"]
  if fault.refused:
    assert entries(app_data) == [], "the refusal holds for the same key"
    assert "refused earlier" in said(again, tmp_path / "logs2")
  else:
    [entry] = entries(app_data)
    assert said(again, tmp_path / "logs2") == "", "the copy is made or used without a word"
