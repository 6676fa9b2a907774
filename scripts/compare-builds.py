#!/usr/bin/env python3
"""Runs one table of command lines against two build trees and compares what they do.

  .venv/test/bin/python scripts/compare-builds.py BEFORE_BUILD AFTER_BUILD [--work DIR] [-k TEXT] [--show N]

BEFORE_BUILD and AFTER_BUILD are build folders (build/default of two
worktrees) holding korvel_core/bn3/bn3 and korvel_core/bn3_cluster/bn3-cluster.
Every case runs bn3 or bn3-cluster on small generated models and recordings
(tests/support/app_data.py), in the same folders for both builds, one build
after the other, so paths print alike. A case is the same when its standard
output (each run of "Finished" lines in any order), standard error (times,
sizes of memory and pids masked, and each
build's own folder named <BUILD>), exit status and every file it wrote (in its
output folder, its scratch folder and the app-data folder, by name and
content, masked alike) are the same. Prints one line per differing case, a
diff of its first differences and the count; status 1 if any case differs.
"""

from __future__ import annotations

import argparse
import dataclasses
import difflib
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
from collections.abc import Callable

SOURCE = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE / "tests"))

from support import app_data  # noqa: E402

# The fixture's recordings as each case has them (b/dawn.flac renamed; see run_case).
RECORDINGS = [(r[0].replace("b/dawn.flac", "b/dusk.flac"), *r[1:]) for r in app_data.RECORDINGS]

# What may differ between two runs of one build: times, memory figures, pids
# and the random part of temporary names.
MASKS = [
  (re.compile(rb"\d+(\.\d+)?(e[-+]?\d+)? ?(seconds|s|ms|us|MiB|MB|GiB|GB|KiB|kB)\b"), b"<N>"),
  (re.compile(rb"\.\d+-[A-Za-z0-9]{6}\.tmp"), b".<pid>-<random>.tmp"),
  (re.compile(rb"korvel_acoustic_\d+_[0-9a-f]+\.log"), b"korvel_acoustic_<pid>_<random>.log"),
  (re.compile(rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)?"), b"<time>"),
  # A plan's id is random.
  (re.compile(rb"\b[0-9a-f]{16}\b"), b"<id>"),
  (re.compile(rb"\bpid \d+"), b"pid <pid>"),
  (re.compile(rb"\b(mtime|inode) [0-9.]+"), rb"\1 <n>"),
]


@dataclasses.dataclass
class Case:
  name: str
  args: list[str]  # "{bn3}", "{cluster}", "{rec}", "{out}", "{scratch}" are replaced
  program: str = "bn3"  # or "cluster"
  setup: Callable[[pathlib.Path], None] | None = None  # given the case's folder
  app: str = "models"  # which app-data folder: models, nan, empty
  before: list[list[str]] = dataclasses.field(default_factory=list)  # commands run first (not compared)


def cases() -> list[Case]:
  table: list[Case] = []

  def add(name: str, *args: str, **kw) -> None:
    table.append(Case(name, list(args), **kw))

  # Help, version and usage errors.
  for flags in (["--help"], ["-h"], ["--version"], [], ["--min_conf", "0.2", "--help"], ["--help", "--bogus"]):
    add("bn3 " + " ".join(flags), *flags)
  for flags in (
    ["--bogus"],
    ["{rec}"],
    ["-o", "{out}"],
    ["{rec}", "-o"],
    ["{rec}", "-o", "{out}", "--min_conf"],
    ["{rec}", "{rec}", "-o", "{out}"],
    ["{rec}", "-o", "{out}", "--file_list", "{scratch}/list.txt"],
    ["{rec}", "-o", "{out}", "--species_list", "{scratch}/s.txt"],
    ["{rec}", "-o", "{out}", "--taxonomy", "{scratch}/t.csv", "--species_list", "{scratch}/s.txt"],
    ["{rec}", "-o", "{out}", "--m", "0.2"],
    ["{rec}", "-o", "{out}", "--threads=x"],
    ["{rec}", "-o", "{out}", "-t"],
    ["{rec}", "-o", "{out}", "-x"],
    ["{rec}", "-o", "{out}", "--skip_existing_results=1"],
    ["{rec}", "--output={out}", "--ove=1"],
    ["{rec}", "-o{out}", "-t2"],
    ["{rec}", "-o", "{out}", "--min_conf", "0.2", "--min_conf", "0.3"],
    ["{rec}", "-o", "{out}", "--", "--x"],
  ):
    add("bn3 usage " + " ".join(flags), *flags)

  # Analyses, one option at a time.
  base = ["{rec}", "-o", "{out}", "-t", "2"]
  add("analyse", *base)
  for value in ("0", "0.01", "0.05", "0.1", "0.25", "0.5", "0.99", "1", "1.0001", "-0.1", "abc", "nan", "inf", "1e-3"):
    add(f"min_conf {value}", *base, "--min_conf", value)
  for value in ("0", "0.5", "1", "1.5", "2.5", "2.99", "3", "3.5", "-1", "x", "-0"):
    add(f"overlap {value}", *base, "--overlap", value)
  for value in ("0", "50", "150", "1000", "5000", "14999", "15000", "-5", "x", "20000"):
    add(f"fmin {value}", *base, "--fmin", value)
  for value in ("1", "500", "2000", "8000", "15000", "15001", "16000", "20000", "0", "-1"):
    add(f"fmax {value}", *base, "--fmax", value)
  for low, high in (("3000", "2000"), ("1000", "1000"), ("200", "9000"), ("0", "0")):
    add(f"band {low}-{high}", *base, "--fmin", low, "--fmax", high)
  for value in ("0.5", "0.25", "1", "1.5", "2", "4", "0", "-1", "x", "0.01"):
    add(f"audio_speed {value}", *base, "--audio_speed", value)
  for value in ("1", "2", "3", "4", "8", "0", "-1", "x", "1.5", "1000"):
    add(f"threads {value}", "{rec}", "-o", "{out}", "-t", value)
  for value in ("1", "2", "3", "4", "8", "16", "0", "-2", "x"):
    add(f"batch_size {value}", *base, "-b", value)
  for threads, batch in (("1", "4"), ("4", "1"), ("3", "5")):
    add(f"threads {threads} batch {batch}", "{rec}", "-o", "{out}", "-t", threads, "-b", batch)
  add("overlap and speed", *base, "--overlap", "1.5", "--audio_speed", "2", "--min_conf", "0.05")
  add("nan model", *base, app="nan")
  add("nan model min_conf 0", *base, "--min_conf", "0", app="nan")

  # Inputs.
  add("one file", "{rec}/a/dawn.wav", "-o", "{out}")
  add("one corrupt file", "{rec}/d/corrupt.wav", "-o", "{out}")
  add("one silent file", "{rec}/d/silent.wav", "-o", "{out}")
  add("missing input", "{scratch}/nothing", "-o", "{out}")
  add("empty folder", "{scratch}/empty", "-o", "{out}")
  add("output is a file", "{rec}", "-o", "{scratch}/afile")
  add("subfolder", "{rec}/c", "-o", "{out}")
  add("relative input", "rec/b", "-o", "{out}")
  add("not audio suffix", "{scratch}/notes.txt", "-o", "{out}")
  add("empty wav", "{scratch}/odd/empty.wav", "-o", "{out}")
  add("odd folder", "{scratch}/odd", "-o", "{out}")
  for name, lines in (
    ("plain", ["{rec}/a/dawn.wav", "{rec}/c/marsh.ogg"]),
    ("missing entries", ["{rec}/a/dawn.wav", "{scratch}/gone.wav", "{rec}/c/wood.mp3", "{scratch}/gone2.flac"]),
    ("blank lines", ["", "{rec}/a/dawn.wav", "   ", "", "{rec}/d/pond.aiff", ""]),
    ("folder entry", ["{rec}/a", "{rec}/d/pond.aiff"]),
    ("relative", ["rec/a/dawn.wav", "rec/c/marsh.ogg"]),
    ("duplicates", ["{rec}/a/dawn.wav", "{rec}/a/dawn.wav"]),
    ("corrupt and silent", ["{rec}/d/corrupt.wav", "{rec}/d/silent.wav"]),
    ("empty", []),
    ("not audio", ["{scratch}/notes.txt", "{rec}/a/dawn.wav"]),
    ("crlf", ["{rec}/a/dawn.wav\r", "{rec}/c/marsh.ogg\r"]),
    ("every recording", [f"{{rec}}/{r[0]}" for r in RECORDINGS] + ["{rec}/d/silent.wav"]),
  ):
    add(
      f"file_list {name}",
      "--file_list",
      "{scratch}/list-" + name.replace(" ", "_") + ".txt",
      "-o",
      "{out}",
      setup=write_list(name.replace(" ", "_"), lines),
    )
  add(
    "shared base name -t 1",
    "--file_list",
    "{scratch}/list-shared.txt",
    "-o",
    "{out}",
    "-t",
    "1",
    setup=lambda d: (
      shutil.copy(d / "rec" / "b" / "dusk.flac", d / "rec" / "b" / "dawn.flac"),
      write_list("shared", ["{rec}/a/dawn.wav", "{rec}/b/dawn.flac"])(d),
    ),
  )
  add("file_list missing", "--file_list", "{scratch}/no-list.txt", "-o", "{out}")
  add("file_list is a folder", "--file_list", "{scratch}/empty", "-o", "{out}")
  add("file_list not utf-8", "--file_list", "{scratch}/latin1.txt", "-o", "{out}")

  # Results already there.
  for name, present in (
    ("some", ["dawn.BirdNET.results.csv"]),
    ("all", [f"{pathlib.Path(r[0]).stem}.BirdNET.results.csv" for r in RECORDINGS]),
    ("none", []),
  ):
    add(f"skip_existing {name}", *base, "--skip_existing_results", setup=place_results(present))
    add(f"no skip, existing {name}", *base, setup=place_results(present))
  add(
    "skip_existing file_list",
    "--file_list",
    "{scratch}/list-plain.txt",
    "-o",
    "{out}",
    "--skip_existing_results",
    setup=lambda d: (
      write_list("plain", ["{rec}/a/dawn.wav", "{rec}/c/marsh.ogg"])(d),
      place_results(["dawn.BirdNET.results.csv"])(d),
    ),
  )
  add("stale temporary", *base, setup=place_stale)

  # Species lists.
  for lat, lon in (
    ("52.5", "13.4"),
    ("-33.9", "18.4"),
    ("0", "0"),
    ("90", "180"),
    ("-90", "-180"),
    ("91", "0"),
    ("0", "181"),
    ("x", "0"),
  ):
    add(f"species_list {lat},{lon}", "--species_list", "{scratch}/species.txt", "--lat", lat, "--lon", lon)
  for week in ("-1", "1", "10", "48", "0", "49", "-2", "x"):
    add(
      f"species_list week {week}",
      "--species_list",
      "{scratch}/species.txt",
      "--lat",
      "40",
      "--lon",
      "-3",
      "--week",
      week,
    )
  for thresh in ("0", "0.03", "0.1", "0.5", "1", "-1", "x"):
    add(
      f"species_list sf_thresh {thresh}",
      "--species_list",
      "{scratch}/species.txt",
      "--lat",
      "40",
      "--lon",
      "-3",
      "--sf_thresh",
      thresh,
    )
  add("species_list no lat", "--species_list", "{scratch}/species.txt", "--lon", "3")
  add("species_list no lon", "--species_list", "{scratch}/species.txt", "--lat", "3")
  add("species_list folder missing", "--species_list", "{scratch}/no/species.txt", "--lat", "1", "--lon", "2")
  add("species_list to folder", "--species_list", "{scratch}/empty", "--lat", "1", "--lon", "2")
  add("species_list over file", "--species_list", "{scratch}/notes.txt", "--lat", "1", "--lon", "2")
  add("species_list empty name", "--species_list", "", "--lat", "1", "--lon", "2")
  add("species_list without models", "--species_list", "{scratch}/s.txt", "--lat", "1", "--lon", "2", app="empty")

  # Taxonomy.
  add("taxonomy", "--taxonomy", "{scratch}/taxonomy.csv")
  add("taxonomy folder missing", "--taxonomy", "{scratch}/no/taxonomy.csv")
  add("taxonomy to folder", "--taxonomy", "{scratch}/empty")
  add("taxonomy over file", "--taxonomy", "{scratch}/notes.txt")
  add("taxonomy and input", "{rec}", "--taxonomy", "{scratch}/taxonomy.csv")
  add("taxonomy nan model", "--taxonomy", "{scratch}/taxonomy.csv", app="nan")

  # bn3-cluster.
  for flags in (
    ["--help"],
    ["-h"],
    ["--version"],
    [],
    ["bogus"],
    ["plan"],
    ["plan", "--help"],
    ["sbatch"],
    ["check"],
    ["check", "--help"],
    ["plan", "{rec}", "-o", "{out}"],
    ["plan", "-o", "{out}", "--tasks", "2"],
    ["plan", "{rec}", "-o", "{out}", "--tasks", "0"],
    ["plan", "{rec}", "-o", "{out}", "--tasks", "x"],
    ["plan", "{rec}", "-o", "{out}", "--tasks", "-3"],
    ["check", "-o", "{out}"],
    ["sbatch", "-o", "{out}"],
    ["plan", "{rec}", "--file_list", "{scratch}/l.txt", "-o", "{out}", "--tasks", "1"],
  ):
    add("cluster " + " ".join(flags), *flags, program="cluster")
  for tasks in ("1", "2", "3", "5", "8", "50"):
    add(f"cluster plan {tasks}", "plan", "{rec}", "-o", "{out}", "--tasks", tasks, program="cluster")
  add(
    "cluster plan file_list",
    "plan",
    "--file_list",
    "{scratch}/list-missing_entries.txt",
    "-o",
    "{out}",
    "--tasks",
    "2",
    program="cluster",
    setup=write_list("missing_entries", ["{rec}/a/dawn.wav", "{scratch}/gone.wav", "{rec}/c/wood.mp3"]),
  )
  add(
    "cluster plan with results",
    "plan",
    "{rec}",
    "-o",
    "{out}",
    "--tasks",
    "2",
    program="cluster",
    setup=place_results(["dawn.BirdNET.results.csv", "dusk.BirdNET.results.csv"]),
  )
  add("cluster plan missing input", "plan", "{scratch}/nothing", "-o", "{out}", "--tasks", "2", program="cluster")
  add(
    "cluster plan cluster is a file",
    "plan",
    "{rec}",
    "-o",
    "{out}",
    "--tasks",
    "2",
    program="cluster",
    setup=lambda d: ((d / "out").mkdir(), (d / "out" / ".cluster").write_text("x")),
  )
  add("cluster plan no models", "plan", "{rec}", "-o", "{out}", "--tasks", "2", program="cluster", app="empty")
  plan = ["{cluster}", "plan", "{rec}", "-o", "{out}", "--tasks", "3"]
  for flags in (
    [],
    ["--cpus_per_task", "8"],
    ["--cpus_per_task", "0"],
    ["--time", "1:00:00"],
    ["--mem", "8G"],
    ["--partition", "short"],
    ["--account", "lab's"],
    ["--max_running", "2"],
    ["--max_running", "x"],
    ["--bn3", "/opt/bn3 dir/bn3"],
    ["--script", "{scratch}/job.sh"],
    ["--", "--min_conf", "0.3", "--overlap", "1"],
    ["--", "-o", "x"],
    ["--", "-t", "3"],
    ["--", "--file_list", "x"],
    ["--", "--species_list", "x"],
    ["--", "--min_conf", "7"],
    ["--", "--bogus"],
    [
      "--time",
      "5",
      "--mem",
      "1G",
      "--partition",
      "p",
      "--account",
      "a",
      "--max_running",
      "4",
      "--cpus_per_task",
      "2",
      "--",
      "-b",
      "4",
    ],
  ):
    add("cluster sbatch " + " ".join(flags), "sbatch", "-o", "{out}", *flags, program="cluster", before=[plan])
  add("cluster sbatch without plan", "sbatch", "-o", "{out}", program="cluster")
  add("cluster check after plan", "check", "-o", "{out}", program="cluster", before=[plan])
  add(
    "cluster check after analysis",
    "check",
    "-o",
    "{out}",
    program="cluster",
    before=[plan, ["{bn3}", "{rec}", "-o", "{out}", "-t", "2"]],
  )
  add(
    "cluster check damaged list",
    "check",
    "-o",
    "{out}",
    program="cluster",
    before=[plan, ["sh", "-c", "echo x >> {out}/.cluster/list_1"]],
  )
  add("cluster replan", "plan", "{rec}", "-o", "{out}", "--tasks", "2", program="cluster", before=[plan])
  add(
    "cluster task run",
    "--file_list",
    "{out}/.cluster/list_1",
    "-o",
    "{out}",
    "--skip_existing_results",
    before=[["{cluster}", "plan", "{rec}/c", "-o", "{out}", "--tasks", "1"]],
  )
  return table


def write_list(name: str, lines: list[str]) -> Callable[[pathlib.Path], None]:
  def setup(case: pathlib.Path) -> None:
    text = "".join(line + "\n" for line in lines)
    (case / "scratch" / f"list-{name}.txt").write_text(expand(text, case), encoding="utf-8")

  return setup


def place_results(names: list[str]) -> Callable[[pathlib.Path], None]:
  def setup(case: pathlib.Path) -> None:
    for name in names:
      path = case / "out" / name
      path.parent.mkdir(parents=True, exist_ok=True)
      path.write_text("old result\n")

  return setup


def place_stale(case: pathlib.Path) -> None:
  (case / "out").mkdir()
  (case / "out" / "dawn.BirdNET.results.csv.999999-AbCdEf.tmp").write_text("left by a killed run")


def expand(text: str, case: pathlib.Path) -> str:
  return (
    text.replace("{rec}", str(case / "rec"))
    .replace("{out}", str(case / "out"))
    .replace("{scratch}", str(case / "scratch"))
  )


def mask(data: bytes, build: pathlib.Path) -> bytes:
  data = data.replace(str(build).encode(), b"<BUILD>")
  for pattern, replacement in MASKS:
    data = pattern.sub(replacement, data)
  return data


# A recording's own lines: the per-recording lines before its "Finished".
PER_RECORDING = re.compile(rb"^(Finished |Note: |\S.*: \d+ window\(s\) )")


def in_any_order(data: bytes) -> bytes:
  """Recordings finish in the order their workers get to them: a run of
  recordings' lines (each a "Finished" line and the lines of that recording
  before it) and of notes is compared in any order."""
  out: list[bytes] = []
  groups: list[bytes] = []
  group: list[bytes] = []
  for line in data.split(b"\n"):
    if PER_RECORDING.match(line):
      group.append(line)
      if line.startswith((b"Finished ", b"Note: ")):
        groups.append(b"\n".join(group))
        group = []
      continue
    out += sorted(groups) + group
    groups, group = [], []
    out.append(line)
  return b"\n".join(out + sorted(groups) + group)


def snapshot(folder: pathlib.Path, build: pathlib.Path) -> dict[str, bytes]:
  """Every file under `folder` by masked relative name, with its masked content (a link: its target)."""
  files: dict[str, bytes] = {}
  if not folder.exists():
    return files
  for path in sorted(folder.rglob("*")):
    name = mask(str(path.relative_to(folder)).encode(), build).decode()
    if path.is_symlink():
      files[name] = b"-> " + os.readlink(path).encode()
    elif path.is_dir():
      files[name + "/"] = b""
    else:
      files[name] = mask(path.read_bytes(), build)
  return files


def prepare_fixtures(work: pathlib.Path) -> None:
  """Recordings, and the app-data folders each build gets a copy of."""
  app_data.make_recordings(work / "fixtures" / "rec")
  app_data.make_models(work / "fixtures" / "app-models")
  app_data.make_models(work / "fixtures" / "app-nan", acoustic_args=["--non-finite", "nan"])
  (work / "fixtures" / "app-empty").mkdir()


def run_case(case: Case, work: pathlib.Path, build: pathlib.Path) -> dict[str, bytes]:
  folder = work / "case"
  shutil.rmtree(folder, ignore_errors=True)
  (folder / "scratch" / "empty").mkdir(parents=True)
  (folder / "tmp").mkdir()
  (folder / "scratch" / "odd").mkdir()
  (folder / "scratch" / "odd" / "empty.wav").write_bytes(b"")
  (folder / "scratch" / "odd" / "dangling.wav").symlink_to(folder / "nowhere.wav")
  (folder / "scratch" / "notes.txt").write_text("not audio\n")
  (folder / "scratch" / "afile").write_text("a file\n")
  (folder / "scratch" / "latin1.txt").write_bytes("caf\xe9.wav\n".encode("latin-1"))
  shutil.copytree(work / "fixtures" / "rec", folder / "rec")
  # Recordings of one base name share one result file, the one finished last
  # winning, which depends on the workers' timing: the cases' recordings have
  # names of their own, and the shared name has a case of its own, with one
  # worker.
  (folder / "rec" / "b" / "dawn.flac").rename(folder / "rec" / "b" / "dusk.flac")
  app = work / "app" / case.app
  if case.setup:
    case.setup(folder)
  programs = {
    "{bn3}": str(build / "korvel_core" / "bn3" / "bn3"),
    "{cluster}": str(build / "korvel_core" / "bn3_cluster" / "bn3-cluster"),
  }
  env = dict(
    os.environ, BIRDNET_APP_DATA=str(app), TMPDIR=str(folder / "tmp"), ORT_DISABLE_TELEMETRY="1", LC_ALL="C.UTF-8"
  )

  def command(words: list[str]) -> list[str]:
    return [programs[w] if w in programs else expand(w, folder) for w in words]

  for before in case.before:
    subprocess.run(
      command(before), cwd=folder, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300
    )
  program = programs["{bn3}" if case.program == "bn3" else "{cluster}"]
  done = subprocess.run([program, *command(case.args)], cwd=folder, env=env, capture_output=True, timeout=300)
  result = {
    "status": str(done.returncode).encode(),
    "stdout": in_any_order(mask(done.stdout, build)),
    "stderr": in_any_order(mask(done.stderr, build)),
  }
  for where in ("out", "scratch", "tmp"):
    for name, content in snapshot(folder / where, build).items():
      result[f"{where}/{name}"] = content
  for name, content in snapshot(app, build).items():
    # The optimised copy's entries are named by a digest of a key that holds
    # the model file's inode, which differs between the two copies.
    name = re.sub(r"[0-9a-f]{8}-[0-9a-f]{16}", "<cpu>-<key>", name)
    if name.endswith(".onnx") or name.endswith("weights.bin") or name.endswith("entry.txt"):
      content = b"<model bytes, " + str(len(content)).encode() + b">"
    result[f"app/{name}"] = content
  return result


def main(argv: list[str]) -> int:
  parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
  parser.add_argument("before", type=pathlib.Path)
  parser.add_argument("after", type=pathlib.Path)
  parser.add_argument("--work", type=pathlib.Path, help="folder for the fixtures and runs (default: a temporary one)")
  parser.add_argument("-k", dest="only", help="run only the cases whose name holds this text")
  parser.add_argument("--show", type=int, default=20, help="lines of difference shown per case")
  parser.add_argument("--list", action="store_true", help="list the cases and exit")
  args = parser.parse_args(argv)
  table = [c for c in cases() if not args.only or args.only in c.name]
  if args.list:
    for c in table:
      print(c.name)
    return 0
  builds = {"before": args.before.resolve(), "after": args.after.resolve()}
  with tempfile.TemporaryDirectory(prefix="compare-builds-") as tmp:
    work = (args.work or pathlib.Path(tmp)).resolve()
    work.mkdir(parents=True, exist_ok=True)
    if not (work / "fixtures").exists():
      prepare_fixtures(work)
    results: dict[str, dict[str, dict[str, bytes]]] = {side: {} for side in builds}
    for side, build in builds.items():
      # Each build starts from the same app-data folders, under the same names.
      shutil.rmtree(work / "app", ignore_errors=True)
      for kind in ("models", "nan", "empty"):
        shutil.copytree(work / "fixtures" / f"app-{kind}", work / "app" / kind, symlinks=True)
      for c in table:
        results[side][c.name] = run_case(c, work, build)
    differing = 0
    for c in table:
      a, b = results["before"][c.name], results["after"][c.name]
      if a == b:
        continue
      differing += 1
      print(f"DIFFERS: {c.name}")
      lines = []
      for key in sorted(set(a) | set(b)):
        if a.get(key) != b.get(key):
          lines += difflib.unified_diff(
            (a.get(key) or b"<none>").decode(errors="replace").splitlines(),
            (b.get(key) or b"<none>").decode(errors="replace").splitlines(),
            f"before:{key}",
            f"after:{key}",
            lineterm="",
          )
      print("\n".join("  " + line for line in lines[: args.show]))
    print(f"{len(table) - differing} of {len(table)} cases the same, {differing} differ")
    return 1 if differing else 0


if __name__ == "__main__":
  sys.exit(main(sys.argv[1:]))
