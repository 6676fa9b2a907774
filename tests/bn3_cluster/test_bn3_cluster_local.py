"""bn3-cluster's plan, check and batch script as processes, without Slurm:
what it prints about names a file list can't hold, a plan folder whose files
were replaced by something else, two plans made into one folder at once, the
"Submit with:" line pasted back into a shell, the output folders plan
refuses, and a task whose list or record is no regular file."""

from __future__ import annotations

import hashlib
import os
import pathlib
import subprocess

from support import BN3_CLUSTER as CLUSTER


def run(*args: str, cwd: pathlib.Path) -> subprocess.CompletedProcess[bytes]:
  env = dict(os.environ, BIRDNET_APP_DATA=str(cwd / "models"))
  return subprocess.run([str(CLUSTER), *args], cwd=cwd, env=env, capture_output=True, timeout=30)


def test_a_refused_name_is_escaped_once_as_bn3_escapes_it(tmp_path: pathlib.Path) -> None:
  (tmp_path / "rec").mkdir()
  (tmp_path / "rec" / b"a\\n\nb\xff.wav".decode("utf-8", "surrogateescape")).write_bytes(b"x")

  done = run("plan", "rec", "-o", "out", "--tasks", "2", cwd=tmp_path)

  assert done.returncode == 1
  refused = [line for line in done.stderr.splitlines() if line.startswith(b"Can't go in a file list")]
  assert refused == [
    b"Can't go in a file list, its name has a line break: " + bytes(tmp_path) + b"/rec/a\\\\n\\nb\\xff.wav"
  ]


def test_check_reports_a_sabotaged_plan_folder_at_once(tmp_path: pathlib.Path) -> None:
  (tmp_path / "rec").mkdir()
  (tmp_path / "rec" / "a.wav").write_bytes(b"x")
  assert run("plan", "rec", "-o", "out", "--tasks", "1", cwd=tmp_path).returncode == 0
  state = tmp_path / "out" / ".cluster"
  (state / "list_0").unlink()
  os.mkfifo(state / "list_0")

  blocked = run("check", "-o", "out", cwd=tmp_path)

  # One line, status 1: a damaged plan is no mistake on the command line.
  assert (blocked.returncode, blocked.stdout) == (1, b"")
  assert blocked.stderr.count(b"\n") == 1
  assert b"(list_0: it is not a regular file)" in blocked.stderr

  (state / "plan").unlink()
  (state / "plan").symlink_to("/dev/zero")

  endless = run("check", "-o", "out", cwd=tmp_path)

  assert (endless.returncode, endless.stdout) == (1, b"")
  assert endless.stderr.count(b"\n") == 1
  assert b"(plan: it is not a regular file)" in endless.stderr


def recordings(folder: pathlib.Path, count: int) -> set[str]:
  folder.mkdir()
  for i in range(count):
    (folder / f"{folder.name}{i:03d}.wav").write_bytes(b"x" * (1 + i % 7))
  return {str(folder / f"{folder.name}{i:03d}.wav") for i in range(count)}


def planned(state: pathlib.Path) -> set[str]:
  return {line for path in state.glob("list_*") for line in path.read_text(encoding="utf-8").splitlines()}


def test_two_plans_into_one_folder_never_mix(tmp_path: pathlib.Path) -> None:
  # Each round both start at once; one is refused, or they end up one after
  # the other. Either way the stored plan is one of them whole, and check
  # sees all of it.
  inputs = {name: recordings(tmp_path / name, 150) for name in ("X", "Y")}
  env = dict(os.environ, BIRDNET_APP_DATA=str(tmp_path / "models"))
  refused = 0
  for attempt in range(30):
    out = tmp_path / f"out{attempt}"
    racers = {
      name: subprocess.Popen(
        [str(CLUSTER), "plan", name, "-o", out.name, "--tasks", "4"],
        cwd=tmp_path,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
      )
      for name in inputs
    }
    finished = {name: (proc.wait(timeout=60), *proc.communicate()) for name, proc in racers.items()}
    winners = [name for name, (status, _, _) in finished.items() if status == 0]
    assert winners, finished
    for name, (status, stdout, stderr) in finished.items():
      if status != 0:
        refused += 1
        assert (status, stdout) == (1, b""), finished
        assert (
          stderr
          == (
            f"bn3-cluster: error: another bn3-cluster plan is being made in {out.name}/.cluster right now; "
            "this one was not written\n"
          ).encode()
        )
    stored = planned(out / ".cluster")
    assert stored in inputs.values(), f"round {attempt}: a plan of {len(stored)} mixed recordings"
    if len(winners) == 1:
      assert stored == inputs[winners[0]]
    checked = run("check", "-o", out.name, cwd=tmp_path)
    assert checked.returncode == 1, checked.stderr
    assert checked.stdout.endswith(b"150 of 150 planned files have no result; bn3-cluster plan again covers them\n")
  print(f"{refused} of 30 rounds refused one of the plans")


def test_a_list_swapped_after_planning_is_refused(tmp_path: pathlib.Path) -> None:
  # Another list of the same length in list_0's place: check and sbatch
  # refuse the plan, and a task started on it does nothing.
  names = recordings(tmp_path / "rec", 2)
  assert run("plan", "rec", "-o", "out", "--tasks", "2", cwd=tmp_path).returncode == 0
  bn3 = tmp_path / "bn3"
  bn3.write_text('#!/bin/sh\necho "$@" >> ran\n')
  bn3.chmod(0o755)
  made = run("sbatch", "-o", "out", "--bn3", str(bn3), cwd=tmp_path)
  assert made.returncode == 0, made.stderr
  state = tmp_path / "out" / ".cluster"
  script = state / "bn3-array.sh"

  def task(number: int) -> subprocess.CompletedProcess[bytes]:
    env = dict(os.environ, SLURM_ARRAY_TASK_ID=str(number))
    return subprocess.run(["bash", str(script)], cwd=tmp_path, env=env, capture_output=True, timeout=30)

  assert task(0).returncode == 0
  assert (tmp_path / "ran").read_text().startswith(f"--file_list {state}/list_0 ")

  original = (state / "list_0").read_bytes()
  swapped = original.replace(b"rec000", b"rec001") if b"rec000" in original else original.replace(b"rec001", b"rec000")
  assert len(swapped) == len(original) and swapped != original
  (state / "list_0").write_bytes(swapped)
  (tmp_path / "ran").unlink()

  for command in (["check", "-o", "out"], ["sbatch", "-o", "out", "--bn3", str(bn3)]):
    refused = run(*command, cwd=tmp_path)
    assert (refused.returncode, refused.stdout) == (1, b""), refused.stderr
    assert (
      refused.stderr
      == (
        "bn3-cluster: error: the plan record out/.cluster/plan is damaged (list_0 is not the list this plan "
        "wrote); make a new plan with bn3-cluster plan\n"
      ).encode()
    )
  stopped = task(0)
  assert stopped.returncode == 3
  assert stopped.stderr == b"list_0 is not the list of this job's plan; task 0 does nothing\n"
  assert not (tmp_path / "ran").exists()
  assert task(1).returncode == 0, "the other task's list is still the plan's"

  # The digests are coreutils' sha256sum of each list, as the tasks check them.
  record = (state / "plan").read_text().splitlines()
  assert record[-1] == f"list_1 {hashlib.sha256((state / 'list_1').read_bytes()).hexdigest()}"
  assert len(names) == 2


def tree(folder: pathlib.Path) -> dict[str, tuple]:
  """What is under `folder`, links not followed: type, size and content."""
  found = {}
  for path in sorted(folder.rglob("*")):
    info = path.lstat()
    content = os.readlink(path) if path.is_symlink() else path.read_bytes() if path.is_file() else None
    found[str(path.relative_to(folder))] = (info.st_mode, content)
  return found


# Each a folder name pasted back into a shell; the console shows a backslash
# as \\, so '\'' quoting broke on the first and ran the $(...) of the second.
PASTED_NAMES = [
  "O'Brien lab",
  "Z'$(touch INJECTED)'",
  "tick `touch INJECTED` tock",
  "two  spaces and a trailing '",
  "Zürich ørnis 鳥",
  "back\\slash '\\'' $(touch INJECTED)",
]


def test_the_submit_line_pasted_into_a_shell_submits_the_script_and_nothing_else(tmp_path: pathlib.Path) -> None:
  (tmp_path / "rec").mkdir()
  (tmp_path / "rec" / "a.wav").write_bytes(b"x")
  (tmp_path / "bin").mkdir()
  # Stands in for Slurm's sbatch: keeps its arguments, NUL after each.
  (tmp_path / "bin" / "sbatch").write_text('#!/bin/sh\nprintf "%s\\0" "$@" > "$SBATCH_ARGS"\n')
  (tmp_path / "bin" / "sbatch").chmod(0o755)
  env = dict(os.environ, PATH=f"{tmp_path / 'bin'}:{os.environ['PATH']}")
  for name in PASTED_NAMES:
    out = tmp_path / name
    assert run("plan", "rec", "-o", name, "--tasks", "1", cwd=tmp_path).returncode == 0, name
    made = run("sbatch", "-o", name, "--bn3", "/bin/true", cwd=tmp_path)
    assert made.returncode == 0, made.stderr
    line = made.stdout.splitlines()[-1].decode()
    assert line.startswith("Submit with: sbatch "), line
    args = tmp_path / "sbatch.args"
    pasted = subprocess.run(
      ["bash", "-c", line.removeprefix("Submit with: ")],
      cwd=tmp_path,
      env=dict(env, SBATCH_ARGS=str(args)),
      capture_output=True,
      timeout=30,
    )
    assert pasted.returncode == 0, (name, pasted.stderr)
    assert args.read_bytes() == bytes(out / ".cluster" / "bn3-array.sh") + b"\0", name
    assert not list(tmp_path.rglob("INJECTED")), name

  # A script name that the console must escape (a tab, shown as \t) can't be
  # pasted back as it is; what the escape leaves is still inert.
  script = tmp_path / "tab\there $(touch INJECTED).sh"
  made = run("sbatch", "-o", PASTED_NAMES[0], "--bn3", "/bin/true", "--script", str(script), cwd=tmp_path)
  assert made.returncode == 0, made.stderr
  line = made.stdout.splitlines()[-1].decode()
  shown = str(script).replace("\t", "\\t")
  assert line == f"Submit with: sbatch '{shown}'"
  pasted = subprocess.run(
    ["bash", "-c", line.removeprefix("Submit with: ")], cwd=tmp_path, env=dict(env, SBATCH_ARGS=str(args)), timeout=30
  )
  assert pasted.returncode == 0
  assert args.read_bytes() == shown.encode() + b"\0"
  assert not list(tmp_path.rglob("INJECTED"))


def test_plan_refuses_an_out_it_cant_serve_and_writes_nothing(tmp_path: pathlib.Path) -> None:
  (tmp_path / "rec").mkdir()
  (tmp_path / "rec" / "a.wav").write_bytes(b"x")
  # A folder elsewhere with a list of its own, which a plan through a link
  # to it once replaced.
  (tmp_path / "elsewhere").mkdir()
  (tmp_path / "elsewhere" / "list_0").write_text("/theirs.wav\n")

  def state_as(out: str, make) -> str:
    (tmp_path / out).mkdir()
    make(tmp_path / out / ".cluster")
    return out

  cases = {
    state_as("linked", lambda p: p.symlink_to(tmp_path / "elsewhere")): (
      "linked/.cluster is a link; a plan is written only into a folder of its own"
    ),
    state_as("dangling", lambda p: p.symlink_to(tmp_path / "nowhere")): (
      "dangling/.cluster is a link; a plan is written only into a folder of its own"
    ),
    state_as("file", lambda p: p.write_text("")): "file/.cluster is not a folder",
    state_as("fifo", os.mkfifo): "fifo/.cluster is not a folder",
  }
  for name, shown, reason in [
    ("line\nbreak", "line\\nbreak", "its name has a line break"),
    ("tab\there", "tab\\there", "its name has a control character"),
    ("del\x7f", "del\\x7f", "its name has a control character"),
    ("next\u0085line", "next\\x85line", "its name has a control character"),
    ("bell\x07", "bell\\x07", "its name has a control character"),
    ("line\u2028separator", "line\\u2028separator", "its name has a line or paragraph separator"),
  ]:
    cases[name] = f"the output folder {tmp_path}/{shown} can't hold a plan: {reason}"

  before = tree(tmp_path)
  for out, message in cases.items():
    refused = run("plan", "rec", "-o", out, "--tasks", "1", cwd=tmp_path)
    assert (refused.returncode, refused.stdout) == (1, b""), out
    assert refused.stderr.decode() == f"bn3-cluster: error: {message}. No plan was written.\n"
  assert tree(tmp_path) == before


def test_a_task_reads_only_regular_files_and_fails_at_once_on_anything_else(tmp_path: pathlib.Path) -> None:
  # A FIFO in the list's place held the task until Slurm's time limit.
  recordings(tmp_path / "rec", 2)
  assert run("plan", "rec", "-o", "out", "--tasks", "1", cwd=tmp_path).returncode == 0
  bn3 = tmp_path / "bn3"
  bn3.write_text('#!/bin/sh\necho "$@" >> ran\n')
  bn3.chmod(0o755)
  assert run("sbatch", "-o", "out", "--bn3", str(bn3), cwd=tmp_path).returncode == 0
  state = tmp_path / "out" / ".cluster"
  kept = {name: (state / name).read_bytes() for name in ("plan", "list_0")}

  def replaced_by_fifo(path: pathlib.Path) -> None:
    os.mkfifo(path)

  def replaced_by_link_to_a_copy(path: pathlib.Path) -> None:
    copy = tmp_path / f"copy_of_{path.name}"
    copy.write_bytes(kept[path.name])
    path.symlink_to(copy)

  def replaced_by_link_to_a_fifo(path: pathlib.Path) -> None:
    os.mkfifo(tmp_path / f"fifo_{path.name}")
    path.symlink_to(tmp_path / f"fifo_{path.name}")

  for name in kept:
    for replace in (replaced_by_fifo, replaced_by_link_to_a_copy, replaced_by_link_to_a_fifo, os.mkdir):
      (state / name).unlink()
      replace(state / name)
      env = dict(os.environ, SLURM_ARRAY_TASK_ID="0")
      try:
        task = subprocess.run(
          ["bash", str(state / "bn3-array.sh")], cwd=tmp_path, env=env, capture_output=True, timeout=10
        )
      except subprocess.TimeoutExpired:
        raise AssertionError(f"the task blocked on {name} {replace.__name__}") from None
      assert task.returncode == 3, (name, replace.__name__)
      assert task.stderr.decode() == f"{state / name} is a link or not a regular file; task 0 does nothing\n"
      assert not (tmp_path / "ran").exists()
      if replace is os.mkdir:
        (state / name).rmdir()
      else:
        (state / name).unlink()
      (state / name).write_bytes(kept[name])
  task = subprocess.run(["bash", str(state / "bn3-array.sh")], cwd=tmp_path, env=env, capture_output=True, timeout=10)
  assert task.returncode == 0, task.stderr
  assert (tmp_path / "ran").exists()
