"""bn3's entry as a process: help, usage errors, exit statuses, console lines
and the reaction to SIGTERM and SIGINT."""

import ctypes
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest
from support import BN3, BN3_CLUSTER, BUILD

# bn3's entry over fake commands (tests/bn3/cli_fixture.cpp).
FIXTURE = BUILD / "tests" / "bn3" / "bn3_cli_fixture"

OPTION_NAMES = [
  "--help",
  "--version",
  "--output",
  "--min_conf",
  "--overlap",
  "--fmin",
  "--fmax",
  "--audio_speed",
  "--threads",
  "--batch_size",
  "--skip_existing_results",
  "--species_list",
  "--lat",
  "--lon",
  "--week",
  "--sf_thresh",
  "--taxonomy",
  "--file_list",
]


def run(program, *args, **kwargs):
  return subprocess.run([str(program), *args], capture_output=True, timeout=30, **kwargs)


@pytest.mark.parametrize("flag", ["-h", "--help", "--he"])
def test_help_lists_the_options_and_ends_with_0(flag):
  result = run(BN3, flag, "--bogus")
  assert result.returncode == 0
  assert result.stderr == b""
  text = result.stdout.decode()
  assert text.startswith("usage: bn3 ")
  assert "\nBirdNET V3.0 for Korvel\n" in text
  for name in OPTION_NAMES:
    assert name in text


@pytest.mark.parametrize(
  "args, message",
  [
    (["--species_list", "s.txt", "--lat", "52.1"], "--species_list needs --lat and --lon"),
    (["--species_list", "", "--lat", "1", "--lon", "2"], "INPUT and -o are required"),
    (["folder"], "INPUT and -o are required"),
    (["-o", "out"], "INPUT and -o are required"),
    (["in", "-o", "out", "--overlap", "3"], "overlap must be 0-2.9 s (V3.0 uses 3 s windows)"),
    (["in", "-o", "out", "--overlap", "-0.5"], "overlap must be 0-2.9 s (V3.0 uses 3 s windows)"),
    (["in", "-o", "out", "--overlap", "nan"], "overlap must be 0-2.9 s (V3.0 uses 3 s windows)"),
    (["--threads", "x"], "argument -t/--threads: invalid int value: 'x'"),
    (["--fmax", "99999999999"], "argument --fmax: int value out of range: '99999999999'"),
    (["--lat"], "argument --lat: expected one argument"),
    (["--s", "x"], "ambiguous option: --s could match --skip_existing_results, --species_list, --sf_thresh"),
    (["a", "b", "-o", "out"], "unrecognized arguments: b"),
    (["--bogus", "-o", "out", "in"], "unrecognized arguments: --bogus"),
  ],
)
def test_usage_errors_end_with_2_and_their_message(args, message):
  result = run(BN3, *args)
  assert result.returncode == 2
  assert result.stdout == b""
  lines = result.stderr.decode().splitlines()
  assert lines[0].startswith("usage: bn3 ")
  assert lines[-1] == "bn3: error: " + message


def test_a_usage_error_repeats_the_summary_hosts_know_byte_for_byte():
  result = run(BN3, "--bogus")
  assert (result.returncode, result.stdout) == (2, b"")
  assert result.stderr == (
    b"usage: bn3 [-h] [-o OUTPUT] [--min_conf MIN_CONF] [--overlap OVERLAP]\n"
    b"           [--fmin FMIN] [--fmax FMAX] [--audio_speed AUDIO_SPEED] [-t THREADS]\n"
    b"           [-b BATCH_SIZE] [--skip_existing_results]\n"
    b"           [--species_list SPECIES_LIST] [--lat LAT] [--lon LON] [--week WEEK]\n"
    b"           [--sf_thresh SF_THRESH] [--taxonomy TAXONOMY]\n"
    b"           [--file_list FILE_LIST] [input]\n"
    b"bn3: error: unrecognized arguments: --bogus\n"
  )


def loaded_onnxruntime_version(program):
  """The release of the libonnxruntime.so.1 that `program` loads, asked of the library itself."""
  linked = subprocess.run(["ldd", str(program)], capture_output=True, text=True, check=True).stdout
  library = re.search(r"libonnxruntime\.so\.1 => (\S+)", linked).group(1)

  class ApiBase(ctypes.Structure):
    _fields_ = [("GetApi", ctypes.c_void_p), ("GetVersionString", ctypes.CFUNCTYPE(ctypes.c_char_p))]

  lib = ctypes.CDLL(library)
  lib.OrtGetApiBase.restype = ctypes.POINTER(ApiBase)
  return lib.OrtGetApiBase().contents.GetVersionString().decode()


def project_version():
  text = (BUILD / "CMakeCache.txt").read_text(encoding="utf-8")
  return re.search(r"^CMAKE_PROJECT_VERSION:\w+=(.*)$", text, re.MULTILINE).group(1)


def test_version_names_the_program_its_release_and_the_onnx_runtime_it_runs(tmp_path):
  runtime = loaded_onnxruntime_version(BN3)
  result = run(BN3, "--version")
  assert (result.returncode, result.stderr) == (0, b"")
  assert result.stdout.decode() == f"bn3 {project_version()}\nONNX Runtime {runtime}\n"
  assert "--version" in run(BN3, "--help").stdout.decode()

  # bn3-cluster links no inference library: it names the release that the
  # bn3 beside it runs, as installed, and says when there is none to ask.
  alone = tmp_path / "alone"
  installed = tmp_path / "bin"
  for folder in (alone, installed):
    folder.mkdir()
    shutil.copy2(BN3_CLUSTER, folder / "bn3-cluster")
  (installed / "bn3").symlink_to(BN3)
  result = run(installed / "bn3-cluster", "--version")
  assert (result.returncode, result.stderr) == (0, b"")
  assert result.stdout.decode() == f"bn3-cluster {project_version()}\nONNX Runtime {runtime}\n"
  result = run(alone / "bn3-cluster", "--version")
  assert result.returncode == 0
  assert result.stdout.decode().splitlines()[1] == f"ONNX Runtime unknown (no bn3 to ask at {alone / 'bn3'})"
  assert "--version" in run(BN3_CLUSTER, "--help").stdout.decode()


def test_command_status_and_lines_reach_the_host_with_bad_bytes_replaced():
  result = run(FIXTURE, b"caf\xc3\xa9\xff", "-o", "out")
  assert result.returncode == 5
  assert result.stdout == b"analyse caf\xc3\xa9?\n"


def test_output_still_buffered_when_the_command_returns_is_flushed():
  result = run(FIXTURE, "buffered", "-o", "out")
  assert result.returncode == 0
  assert result.stdout == b"unflushed last line\n"


def test_command_choice_reaches_the_right_command():
  assert run(FIXTURE, "--taxonomy", "t.txt", "--overlap", "5").stdout == b"taxonomy\n"
  assert run(FIXTURE, "--species_list", "s.txt", "--lat", "0", "--lon", "0").stdout == b"species_list\n"


def test_failure_escaping_a_command_is_one_line_with_status_1():
  result = run(FIXTURE, "throw", "-o", "out")
  assert result.returncode == 1
  assert result.stdout == b""
  assert result.stderr == b"bn3: error: fake failure over two lines\n"


def is_running(pid):
  """True while the process exists and is not a zombie."""
  try:
    stat = Path(f"/proc/{pid}/stat").read_text()
  except (FileNotFoundError, ProcessLookupError):
    return False
  return stat[stat.rindex(")") + 2] not in "ZX"


def start_until_ready(*args):
  process = subprocess.Popen([str(FIXTURE), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
  lines = []
  while True:
    line = process.stdout.readline()
    assert line, f"fixture ended early: {process.wait()} {process.stderr.read()!r}"
    if line == b"ready\n":
      return process, lines
    lines.append(line.decode().rstrip("\n"))


@pytest.mark.parametrize("signal_number", [signal.SIGTERM, signal.SIGINT])
def test_signal_during_a_command_kills_descendants_and_ends_with_130(signal_number):
  process, lines = start_until_ready("spawn", "-o", "out")
  children = [int(line.split()[1]) for line in lines if line.startswith("child ")]
  assert len(children) == 3 and all(is_running(pid) for pid in children)

  process.send_signal(signal_number)
  out, err = process.communicate(timeout=10)

  assert process.returncode == 130
  assert out == b"Cancelled\n"
  assert err == b""
  assert not [pid for pid in children if is_running(pid)]


def test_command_failing_because_the_stop_killed_its_worker_still_ends_as_cancelled():
  process, _ = start_until_ready("worker", "-o", "out")
  process.send_signal(signal.SIGTERM)
  out, err = process.communicate(timeout=10)
  assert (process.returncode, out, err) == (130, b"Cancelled\n", b"")


def test_signals_before_the_stop_is_armed():
  process, _ = start_until_ready("--unarmed")
  process.send_signal(signal.SIGINT)
  out, _ = process.communicate(timeout=10)
  assert (process.returncode, out) == (130, b"Cancelled\n")

  process, _ = start_until_ready("--unarmed")
  process.send_signal(signal.SIGTERM)
  out, _ = process.communicate(timeout=10)
  assert (process.returncode, out) == (-signal.SIGTERM, b"")


def ignore_sigint():
  signal.signal(signal.SIGINT, signal.SIG_IGN)


def test_sigint_ignored_by_the_parent_is_ignored_while_parsing_and_stops_once_armed():
  process = subprocess.Popen([str(FIXTURE), "--unarmed"], stdout=subprocess.PIPE, preexec_fn=ignore_sigint)
  assert process.stdout.readline() == b"ready\n"
  process.send_signal(signal.SIGINT)
  time.sleep(0.3)
  assert process.poll() is None
  process.kill()
  process.wait()

  process = subprocess.Popen([str(FIXTURE), "spawn", "-o", "out"], stdout=subprocess.PIPE, preexec_fn=ignore_sigint)
  while process.stdout.readline() != b"ready\n":
    pass
  process.send_signal(signal.SIGINT)
  out, _ = process.communicate(timeout=10)
  assert (process.returncode, out) == (130, b"Cancelled\n")


def test_cancel_ends_with_130_even_when_the_host_closed_standard_output():
  process, _ = start_until_ready("spawn", "-o", "out")
  process.stdout.close()
  process.send_signal(signal.SIGTERM)
  assert process.wait(timeout=10) == 130


def test_cancel_ends_with_130_within_its_bound_while_the_host_reads_nothing():
  # The command prints into a pipe that no one reads, so its thread blocks in
  # a write while it holds standard output's lock; the stop must not wait
  # for that lock, nor for a "Cancelled" that can't get through.
  process = subprocess.Popen([str(FIXTURE), "flood", "-o", "out"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
  try:
    assert process.stderr.readline() == b"ready\n"
    time.sleep(0.5)  # the pipe holds 64 KiB: full long before this
    process.send_signal(signal.SIGTERM)
    # The stop waits at most 3 s for descendants; there are none here.
    assert process.wait(timeout=3) == 130
  finally:
    if process.poll() is None:
      process.kill()
      process.wait()
    process.stdout.close()
    process.stderr.close()
