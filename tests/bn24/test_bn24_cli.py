"""bn24 against a stand-in analyser package with the real one's seams: the
command line, the file list, both hooks, the argument vector, the exit status
and the hooks in pool workers under every start method."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys

import pytest
from support.bn24 import BN24, FAKE_ANALYZER, START_METHOD, base_env, default_sigint, run_bn24

SYSTEM_PYTHON = "/usr/bin/python3.11"


def fake_env(**extra):
  return base_env(PYTHONPATH=f"{START_METHOD}{os.pathsep}{FAKE_ANALYZER}", **extra)


def report_of(proc):
  lines = [line for line in proc.stdout.splitlines() if line.startswith("FAKE ")]
  assert len(lines) == 1, proc.stdout + proc.stderr
  return json.loads(lines[0][5:])


def console_lines(proc):
  return [line for line in proc.stdout.splitlines() if not line.startswith("FAKE ")]


@pytest.mark.parametrize(
  "args, message",
  [
    ([], "rizedev24_ozovede needs --file_list"),
    (["in", "--file_list=list.txt"], "rizedev24_ozovede needs --file_list"),
    (["in", "--FILE_LIST", "list.txt"], "rizedev24_ozovede needs --file_list"),
    (["in", "--file_list"], "--file_list needs a file"),
  ],
)
def test_usage_errors_end_before_the_analyser_starts(tmp_path, args, message):
  proc = run_bn24(args, tmp_path, fake_env())
  assert (proc.returncode, proc.stdout, proc.stderr) == (1, "", message + "\n")


def test_list_entries_are_trimmed_normalised_and_checked(tmp_path):
  (tmp_path / "rec").mkdir()
  (tmp_path / "rec" / "x.wav").touch()
  (tmp_path / "rec" / "y z.flac").touch()
  (tmp_path / "link.ogg").symlink_to(tmp_path / "rec" / "x.wav")
  (tmp_path / "dangling.ogg").symlink_to(tmp_path / "nowhere.ogg")
  absolute = tmp_path / "rec" / "abs.wav"
  absolute.touch()
  lines = [
    "\ufeff  ./rec//x.wav \t",  # BOM, spaces, "./" and "//"
    "\u00a0rec/./sub/../y z.flac\u3000",  # no-break and ideographic space trimmed
    "",
    "   ",
    f"/{absolute}/",  # "//" at the start stays two, trailing separator goes
    "missing.wav",
    "rec",  # a folder
    "dangling.ogg",
    "link.ogg",
    "rec/x.wav",  # an exact repeat stays
  ]
  listing = tmp_path / "-list.txt"  # a name with a leading dash is still the file
  listing.write_bytes("\r\n".join(lines[:3]).encode() + b"\r" + "\n".join(lines[3:]).encode())

  proc = run_bn24(["in", "--file_list", "-list.txt"], tmp_path, fake_env())

  assert proc.returncode == 0, proc.stderr
  assert console_lines(proc) == [
    "Not found, skipped: missing.wav",
    "Not found, skipped: rec",
    "Not found, skipped: dangling.ogg",
  ]
  report = report_of(proc)
  assert report["files"] == ["rec/x.wav", "rec/y z.flac", f"//{str(absolute)[1:]}", "link.ogg", "rec/x.wav"]
  assert report["fresh_list"]


def test_empty_list_still_starts_the_analyser_with_no_files(tmp_path):
  (tmp_path / "list.txt").write_text("missing.wav\n\n")
  proc = run_bn24(["in", "--file_list", "list.txt"], tmp_path, fake_env())
  assert proc.returncode == 0, proc.stderr
  assert console_lines(proc) == ["Not found, skipped: missing.wav"]
  assert report_of(proc)["files"] == []


def test_only_the_first_flag_and_its_file_leave_the_argument_vector(tmp_path):
  (tmp_path / "a.txt").write_text("")
  args = ["in", "-o", "out", "--file_list", "a.txt", "--rtype", "csv", "--file_list", "a.txt", "--x=1"]
  proc = run_bn24(args, tmp_path, fake_env())
  assert proc.returncode == 0, proc.stderr
  program, *rest = report_of(proc)["argv"]
  assert os.path.basename(program) == "bn24"
  assert rest == ["in", "-o", "out", "--rtype", "csv", "--file_list", "a.txt", "--x=1"]


def test_recordings_sharing_a_base_name_all_reach_the_analyser(tmp_path):
  for name in ("a/x.wav", "b/x.flac", "c/x.y.wav"):
    (tmp_path / name).parent.mkdir(exist_ok=True)
    (tmp_path / name).touch()
  (tmp_path / "list.txt").write_text("a/x.wav\nb/x.flac\na/x.wav\nc/x.y.wav\n")
  proc = run_bn24(["in", "--file_list", "list.txt"], tmp_path, fake_env())
  assert proc.returncode == 0, proc.stderr
  assert console_lines(proc) == []
  assert report_of(proc)["files"] == ["a/x.wav", "b/x.flac", "a/x.wav", "c/x.y.wav"]


@pytest.mark.parametrize(
  "recording, rtypes, output, expected",
  [
    (
      "site1/dawn.chorus.flac",
      ["csv", "table"],
      "/out",
      [
        ("table", "/out/dawn.chorus.BirdNET.selection.table.txt"),
        ("csv", "/out/dawn.chorus.BirdNET.results.csv"),
      ],
    ),
    (
      "noext",
      ["kaleidoscope", "audacity", "csv", "table"],
      "out/",
      [
        ("table", "out/noext.BirdNET.selection.table.txt"),
        ("audacity", "out/noext.BirdNET.results.txt"),
        ("kaleidoscope", "out/noext.BirdNET.results.kaleidoscope.csv"),
        ("csv", "out/noext.BirdNET.results.csv"),
      ],
    ),
    ("d/.wav", ["audacity"], "", [("audacity", ".BirdNET.results.txt")]),
    ("d/x.WAV", ["r", "json"], "/out", []),
  ],
)
def test_result_names_follow_the_base_name(tmp_path, recording, rtypes, output, expected):
  (tmp_path / recording).parent.mkdir(parents=True, exist_ok=True)
  (tmp_path / recording).touch()
  (tmp_path / "list.txt").write_text(recording)
  args = ["in", "--rtype", *rtypes, "--file_list", "list.txt"] + (["-o", output] if output else [])
  proc = run_bn24(args, tmp_path, fake_env())
  assert proc.returncode == 0, proc.stderr
  (worker,) = report_of(proc)["workers"]
  assert list(worker["names"].items()) == expected


@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
def test_pool_workers_name_results_by_base_name(tmp_path, method):
  for name in ("a/one.wav", "b/two.wav"):
    (tmp_path / name).parent.mkdir(exist_ok=True)
    (tmp_path / name).touch()
  (tmp_path / "list.txt").write_text("a/one.wav\nb/two.wav\n")
  log = tmp_path / "fresh_pythons.log"
  env = fake_env(KORVEL_TEST_START_METHOD=method, KORVEL_TEST_START_LOG=log)

  proc = run_bn24(["in", "-o", "out", "--rtype", "csv", "--threads", "2", "--file_list", "list.txt"], tmp_path, env)

  assert proc.returncode == 0, proc.stderr
  report = report_of(proc)
  assert [w["names"] for w in report["workers"]] == [
    {"csv": "out/one.BirdNET.results.csv"},
    {"csv": "out/two.BirdNET.results.csv"},
  ]
  assert all(w["pid"] != report["pid"] for w in report["workers"])
  fresh = log.read_text().splitlines() if log.exists() else []
  if method == "fork":
    assert fresh == []
  else:
    # Workers were new interpreters, started from a real Python, not bn24.
    assert fresh and all(line.split(" ", 1)[1] == SYSTEM_PYTHON for line in fresh)
    assert {w["executable"] for w in report["workers"]} == {SYSTEM_PYTHON}


@pytest.mark.parametrize("outcome", ["terminate_while_sending", "terminate_after_a_torn_task"])
def test_an_interrupted_pool_ends(tmp_path, outcome):
  # What Pool.terminate() does on an interrupt mid-analysis.
  (tmp_path / "list.txt").write_text("")
  env = fake_env(KORVEL_TEST_START_METHOD="fork", FAKE_OUTCOME=outcome)
  proc = run_bn24(["in", "--file_list", "list.txt"], tmp_path, env, timeout=60)
  assert proc.returncode == 0, proc.stderr
  assert console_lines(proc) == ["POOL terminated"]


@pytest.mark.parametrize(
  "outcome, status, stderr_end",
  [
    ("", 0, ""),
    ("return:0", 0, ""),
    ("return:7", 7, ""),
    ("return:not a number", 1, "not a number\n"),
    ("exit:", 0, ""),
    ("exit:3", 3, ""),
    ("exit:stopped early", 1, "stopped early\n"),
    ("raise", 1, "RuntimeError: fake analyser failed\n"),
  ],
)
def test_exit_status_follows_the_analyser(tmp_path, outcome, status, stderr_end):
  (tmp_path / "list.txt").write_text("")
  proc = run_bn24(["in", "--file_list", "list.txt"], tmp_path, fake_env(FAKE_OUTCOME=outcome))
  assert proc.returncode == status
  assert proc.stderr.endswith(stderr_end)
  if outcome == "raise":
    assert proc.stderr.startswith("Traceback (most recent call last):\n")
    assert 'cli.py", line' in proc.stderr


@pytest.mark.parametrize(
  "content, why",
  [
    (None, "No such file or directory"),
    ("folder", "Is a directory"),
    (b"good.wav\n\xff\xfe.wav\n", "not valid UTF-8"),
  ],
)
def test_unreadable_list_fails_before_the_analyser(tmp_path, content, why):
  listing = tmp_path / "list.txt"
  if content == "folder":
    listing.mkdir()
  elif content is not None:
    listing.write_bytes(content)
  proc = run_bn24(["in", "--file_list", "list.txt"], tmp_path, fake_env())
  assert proc.returncode == 1
  assert "FAKE" not in proc.stdout
  assert "list.txt" in proc.stderr and why in proc.stderr


def make_venv(folder, version=None, with_analyser=False):
  """A virtual environment of the system Python; `version` gives it the
  pyvenv.cfg and site-packages folder that a venv of that Python has."""
  subprocess.run([SYSTEM_PYTHON, "-m", "venv", "--without-pip", str(folder)], check=True)
  lib = folder / "lib" / "python3.11"
  if version:
    cfg = folder / "pyvenv.cfg"
    cfg.write_text(re.sub(r"(?m)^version = .*$", f"version = {version}", cfg.read_text()))
    lib = lib.rename(folder / "lib" / ("python" + ".".join(version.split(".")[:2])))
  if with_analyser:
    shutil.copytree(FAKE_ANALYZER / "birdnet_analyzer", lib / "site-packages" / "birdnet_analyzer")
  return folder


def environment_case(case, tmp_path):
  """(program, environment) of one way to start bn24 where it can't load."""
  if case == "no VIRTUAL_ENV":
    return BN24, base_env()
  if case == "VIRTUAL_ENV names no folder":
    return BN24, base_env(VIRTUAL_ENV=tmp_path / "nowhere")
  if case == "VIRTUAL_ENV names no venv":
    return BN24, base_env(VIRTUAL_ENV=make_venv(tmp_path / "venv", with_analyser=True) / "bin")
  if case == "venv without the analyser":
    return BN24, base_env(VIRTUAL_ENV=make_venv(tmp_path / "venv"))
  if case == "venv of Python 3.12":
    return BN24, base_env(VIRTUAL_ENV=make_venv(tmp_path / "venv", version="3.12.1", with_analyser=True))
  if case == "no bn24_python beside bn24":
    (tmp_path / "bin").mkdir()
    return shutil.copy(BN24, tmp_path / "bin" / "bn24"), fake_env()
  raise ValueError(case)


@pytest.mark.parametrize(
  "case, missing, line",
  [
    (
      "no VIRTUAL_ENV",
      "birdnet_analyzer",
      f"the analyser: the system Python 3.11 ({SYSTEM_PYTHON}, as no VIRTUAL_ENV is set)"
      " has no module 'birdnet_analyzer'; activate the analyser's environment",
    ),
    ("VIRTUAL_ENV names no folder", "birdnet_analyzer", "the analyser: VIRTUAL_ENV={tmp}/nowhere is not a folder"),
    (
      "VIRTUAL_ENV names no venv",
      "birdnet_analyzer",
      "the analyser: VIRTUAL_ENV={tmp}/venv/bin is not a Python virtual environment: it has no pyvenv.cfg",
    ),
    (
      "venv without the analyser",
      "birdnet_analyzer",
      "the analyser: the environment VIRTUAL_ENV={tmp}/venv has no module 'birdnet_analyzer'",
    ),
    (
      "venv of Python 3.12",
      "birdnet_analyzer",
      "the analyser: VIRTUAL_ENV={tmp}/venv was made by Python 3.12.1, and bn24 runs Python 3.11:"
      " make the environment with python3.11 -m venv",
    ),
    (
      "no bn24_python beside bn24",
      "korvel_bn24",
      "its hooks: no korvel_bn24.py in {tmp}/bin/bn24_python, the folder that must sit beside the bn24 program",
    ),
  ],
)
def test_an_environment_that_cannot_load_is_named(tmp_path, case, missing, line):
  program, env = environment_case(case, tmp_path)
  proc = run_bn24(["in", "--file_list", "list.txt"], tmp_path, env, program=program)
  assert (proc.returncode, proc.stdout) == (1, "")
  # Python's report stays as it is (a traceback through the hooks when they
  # import the analyser); one line after it says what went wrong.
  if missing == "birdnet_analyzer":
    assert proc.stderr.startswith("Traceback (most recent call last):\n")
  assert proc.stderr.splitlines()[-2:] == [
    f"ModuleNotFoundError: No module named '{missing}'",
    "bn24: cannot load " + line.format(tmp=tmp_path),
  ]


def test_an_environment_with_the_analyser_loads(tmp_path):
  env = base_env(VIRTUAL_ENV=make_venv(tmp_path / "venv", with_analyser=True))
  (tmp_path / "list.txt").write_text("")
  proc = run_bn24(["in", "--file_list", "list.txt"], tmp_path, env)
  assert proc.returncode == 0, proc.stderr
  assert report_of(proc)["files"] == []


def python_launcher(tmp_path, env):
  """The stand-in analyser's own command line, under the python launcher."""
  return subprocess.run(
    [SYSTEM_PYTHON, "-m", "birdnet_analyzer.analyze", "in"],
    cwd=tmp_path,
    env=env,
    capture_output=True,
    encoding="utf-8",
    preexec_fn=default_sigint,
  )


def signal_bit(mask, signum):
  return (int(mask, 16) >> (signum - 1)) & 1


# A sanitizer build catches the fault signals itself; no host sends them.
FAULT_SIGNALS = (signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL)


def without_fault_signals(masks):
  fault_bits = sum(1 << (signum - 1) for signum in FAULT_SIGNALS)
  return {name: int(mask, 16) & ~fault_bits for name, mask in masks.items()}


def test_signals_are_set_up_as_python_sets_them_up(tmp_path):
  (tmp_path / "list.txt").write_text("")
  ours = report_of(run_bn24(["in", "--file_list", "list.txt"], tmp_path, fake_env()))["signals"]
  pythons = report_of(python_launcher(tmp_path, fake_env()))["signals"]
  assert without_fault_signals(ours) == without_fault_signals(pythons)
  # SIGINT raises KeyboardInterrupt; a write to a gone reader fails instead of killing.
  assert signal_bit(ours["SigCgt"], signal.SIGINT) == 1
  assert signal_bit(ours["SigIgn"], signal.SIGPIPE) == 1


@pytest.mark.parametrize("launcher", ["bn24", "python"])
@pytest.mark.parametrize(
  "signum, stderr_end",
  [
    pytest.param(signal.SIGINT, "\nKeyboardInterrupt\n", id="SIGINT"),
    pytest.param(signal.SIGTERM, "", id="SIGTERM"),
  ],
)
def test_a_signal_ends_the_run_as_it_ends_python(tmp_path, launcher, signum, stderr_end):
  (tmp_path / "list.txt").write_text("")
  args = [str(BN24), "in", "--file_list", "list.txt"]
  if launcher == "python":
    args = [SYSTEM_PYTHON, "-m", "birdnet_analyzer.analyze", "in"]
  proc = subprocess.Popen(
    args,
    cwd=tmp_path,
    env=fake_env(FAKE_OUTCOME="wait"),
    stdout=subprocess.PIPE,
    stderr=subprocess.PIPE,
    encoding="utf-8",
    preexec_fn=default_sigint,
  )
  try:
    assert proc.stdout.readline().startswith("FAKE "), proc.stderr.read()
    proc.send_signal(signum)
    _, stderr = proc.communicate(timeout=60)
  finally:
    proc.kill()
    proc.wait()
  # Killed by the signal, as the shell and the host see it.
  assert proc.returncode == -signum
  assert stderr.endswith(stderr_end)
  if stderr_end:
    assert stderr.startswith("Traceback (most recent call last):\n")


def test_the_hooks_refuse_a_python_other_than_3_11(tmp_path):
  # Their pool drain replaces a private method of Python 3.11: on another
  # version they stop before patching anything.
  script = "import sys; sys.version_info = (3, 12, 1, 'final', 0); import korvel_bn24"
  result = subprocess.run(
    [sys.executable, "-c", script],
    cwd=tmp_path,
    env=base_env(PYTHONPATH=BN24.parent / "bn24_python"),
    capture_output=True,
    encoding="utf-8",
    timeout=60,
  )
  assert result.returncode == 1
  assert result.stderr.splitlines()[-1] == (
    "RuntimeError: bn24's hooks are made for the multiprocessing.pool of Python 3.11, and this is Python 3.12: "
    "run the analyser in an environment made by Python 3.11"
  )
