"""What ships: the tree `cmake --install` puts down, moved elsewhere and run
from an emptied environment, and the .tar.gz and .deb that cpack makes of it,
with its licence information, manual pages and lintian's verdict.
Works on the build tree that ctest runs in; everything else lives in one
temporary folder."""

from __future__ import annotations

import fnmatch
import gzip
import os
import pathlib
import re
import shutil
import subprocess
import tarfile
import tempfile
from collections.abc import Iterator
from typing import NamedTuple

import pytest
from support import BUILD, SOURCE
from support import app_data as app

FAKE_ANALYZER = SOURCE / "tests" / "bn24" / "fake_analyzer"
DEB_PREFIX = "usr/lib/korvel-core"
DOC = "share/doc/korvel-core"
MAN = "share/man/man1"
RUNPATH = "$ORIGIN/../lib"
OVERRIDES = "usr/share/lintian/overrides/korvel-core"


def cache_value(name: str) -> str:
  text = (BUILD / "CMakeCache.txt").read_text(encoding="utf-8")
  found = re.search(rf"^{name}:\w+=(.*)$", text, re.MULTILINE)
  assert found, f"{name} is not in {BUILD}/CMakeCache.txt"
  return found.group(1)


WITH_BN24 = cache_value("KORVEL_BUILD_BN24").upper() in ("ON", "TRUE", "1", "YES")
PROGRAMS = ["bn3", "bn3-cluster", "bn3-embed", "bn3-search", "bn3-export"] + (["bn24"] if WITH_BN24 else [])
VERSION = cache_value("CMAKE_PROJECT_VERSION")


def files_under(root: pathlib.Path) -> set[str]:
  return {p.relative_to(root).as_posix() for p in root.rglob("*") if not p.is_dir()}


def run(args: list[str], cwd: pathlib.Path, **kwargs) -> subprocess.CompletedProcess[str]:
  return subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=600, **kwargs)


def run_emptied(args: list[str], cwd: pathlib.Path, **env: str) -> subprocess.CompletedProcess[str]:
  """A command under `env -i` with only the given variables, and the test's
  TMPDIR: ONNX Runtime leaves a file (.ses) in the temporary folder."""
  if "TMPDIR" in os.environ:
    env.setdefault("TMPDIR", os.environ["TMPDIR"])
  return run(["env", "-i", *(f"{k}={v}" for k, v in env.items()), *args], cwd)


def runpath_of(binary: pathlib.Path) -> tuple[list[str], list[str]]:
  """(RUNPATH entries, RPATH entries) from the dynamic section."""
  dynamic = run(["readelf", "-d", str(binary)], binary.parent)
  assert dynamic.returncode == 0, dynamic.stderr
  found = {kind: re.findall(rf"\({kind}\)\s+Library \w+: \[(.*)\]", dynamic.stdout) for kind in ("RUNPATH", "RPATH")}
  return found["RUNPATH"], found["RPATH"]


class Bundle(NamedTuple):
  root: pathlib.Path
  files: set[str]  # as installed


@pytest.fixture(scope="module")
def work() -> Iterator[pathlib.Path]:
  with tempfile.TemporaryDirectory(prefix="korvel-package-") as tmp:
    yield pathlib.Path(tmp)


@pytest.fixture(scope="module")
def bundle(work: pathlib.Path) -> Bundle:
  """The installed tree, moved away from where it was installed. Its listing
  is taken at once: running bn24 there lets Python add a __pycache__."""
  installed = run(["cmake", "--install", str(BUILD), "--prefix", str(work / "installed")], work)
  assert installed.returncode == 0, installed.stdout + installed.stderr
  moved = work / "elsewhere" / "korvel core"  # a space in the path on purpose
  moved.parent.mkdir()
  shutil.move(work / "installed", moved)
  return Bundle(moved, files_under(moved))


def expected_files(lib: set[str]) -> set[str]:
  files = {f"bin/{program}" for program in PROGRAMS} | lib
  files |= {f"{DOC}/onnxruntime/LICENSE", f"{DOC}/onnxruntime/ThirdPartyNotices.txt"}
  files |= {f"{DOC}/copyright", f"{DOC}/changelog.gz"} | {f"{MAN}/{program}.1.gz" for program in PROGRAMS}
  if WITH_BN24:
    files.add("bin/bn24_python/korvel_bn24.py")
  return files


def test_the_tree_holds_the_programs_onnx_runtime_and_its_licences(bundle: Bundle) -> None:
  root, files = bundle
  lib = {f for f in files if f.startswith("lib/")}
  # ONNX Runtime and its versioned names, never the link-time libonnxruntime.so.
  assert "lib/libonnxruntime.so.1" in lib
  assert all(re.fullmatch(r"lib/libonnxruntime\.so\.1(\.\d+)*", f) for f in lib), lib
  assert files == expected_files(lib)
  assert (root / DOC / "onnxruntime" / "LICENSE").read_text(encoding="utf-8").strip()

  for program in PROGRAMS:
    binary = root / "bin" / program
    assert runpath_of(binary) == ([RUNPATH], []), program
    # Every library resolves, ONNX Runtime from the tree and the rest from the system.
    linked = run_emptied(["ldd", str(binary)], root, PATH="/usr/bin:/bin")
    assert linked.returncode == 0 and "not found" not in linked.stdout, linked.stdout
    # FFTW is GPL; nothing that we ship may link it.
    assert "fftw" not in linked.stdout.lower(), linked.stdout
    onnxruntime = re.search(r"libonnxruntime\.so\.1 => (\S.*) \(0x", linked.stdout)
    if program == "bn3":
      assert onnxruntime and pathlib.Path(onnxruntime.group(1)).resolve().parent == root / "lib", linked.stdout


def test_the_moved_tree_runs_bn3_with_an_emptied_environment(bundle: Bundle, work: pathlib.Path) -> None:
  app_data = work / "app_data"
  app.make_models(app_data)
  recordings = work / "recordings"
  app.make_recordings(recordings)
  # An unreadable recording makes the library keep a log under /tmp.
  (recordings / "d" / "corrupt.wav").unlink()
  (work / "home").mkdir()
  env = {"PATH": f"{bundle.root / 'bin'}:/usr/bin:/bin", "HOME": str(work / "home"), "BIRDNET_APP_DATA": str(app_data)}

  helped = run_emptied(["bn3", "--help"], work, **env)
  assert helped.returncode == 0 and helped.stdout.startswith("usage: bn3"), helped.stderr

  analysed = run_emptied(["bn3", str(recordings), "-o", "out", "-t", "2"], work, **env)
  assert analysed.returncode == 0, analysed.stdout + analysed.stderr
  assert "Found 7 files to analyze" in analysed.stdout.splitlines()
  for stem in ("dawn", "marsh", "wood", "night", "pond", "silent"):
    result = (work / "out" / f"{stem}.BirdNET.results.csv").read_bytes()
    assert result.startswith(b"Start (s),End (s),") and result.endswith(b"\r\n"), stem

  listed = run_emptied(
    ["bn3", "--species_list", "species.txt", "--lat", "52.5", "--lon", "13.4", "--week", "20"], work, **env
  )
  species = (work / "species.txt").read_text(encoding="utf-8").splitlines()
  assert (listed.returncode, listed.stdout) == (0, f"{len(species)} species\n"), listed.stderr
  assert set(species) <= set(app.geo_labels())

  exported = run_emptied(["bn3", "--taxonomy", "taxonomy.txt"], work, **env)
  assert exported.returncode == 0, exported.stderr
  taxonomy = (work / "taxonomy.txt").read_text(encoding="utf-8").splitlines()
  assert [line.split("~")[0] for line in taxonomy] == [label.split("_")[0] for label in app.acoustic_labels()]


def check_bn24_job(bn24: str, path: str, job: pathlib.Path) -> None:
  """bn24 over the stand-in analyser: it runs only if it found its module folder."""
  (job / "in").mkdir(parents=True)
  (job / "present.wav").touch()
  (job / "list.txt").write_text("present.wav\nmissing.wav\n", encoding="utf-8")
  done = run_emptied(
    [bn24, "in", "-o", "out", "--file_list", "list.txt"],
    job,
    PATH=path,
    HOME=str(job),
    PYTHONPATH=str(FAKE_ANALYZER),
    PYTHONDONTWRITEBYTECODE="1",
  )
  assert done.returncode == 0, done.stdout + done.stderr
  assert "Not found, skipped: missing.wav" in done.stdout.splitlines()
  assert any(line.startswith("FAKE ") for line in done.stdout.splitlines()), done.stdout


@pytest.mark.skipif(not WITH_BN24, reason="bn24 is not built")
def test_the_moved_bn24_finds_its_module_beside_itself(bundle: Bundle, work: pathlib.Path) -> None:
  check_bn24_job("bn24", f"{bundle.root / 'bin'}:/usr/bin:/bin", work / "bn24")


class Packages(NamedTuple):
  deb: pathlib.Path
  tgz: pathlib.Path
  deb_root: pathlib.Path  # the .deb unpacked


@pytest.fixture(scope="module")
def packages(work: pathlib.Path) -> Packages:
  made = run(["cpack", "--config", str(BUILD / "CPackConfig.cmake"), "-B", str(work / "packages")], work)
  assert made.returncode == 0, made.stdout + made.stderr
  [deb] = (work / "packages").glob("korvel-core_*.deb")
  [tgz] = (work / "packages").glob("korvel-core-*.tar.gz")
  root = work / "deb-root"
  unpacked = run(["dpkg-deb", "--extract", str(deb), str(root)], work)
  assert unpacked.returncode == 0, unpacked.stderr
  return Packages(deb, tgz, root)


def test_the_packages_carry_the_tree(bundle: Bundle, packages: Packages, work: pathlib.Path) -> None:
  deb, tgz, root = packages
  tree = bundle.files

  with tarfile.open(tgz) as archive:
    members = [m.name.split("/", 1) for m in archive.getmembers() if not m.isdir()]
  assert {top for top, _ in members} == {tgz.name.removesuffix(".tar.gz")}
  assert {rest for _, rest in members} == tree

  # The tree under a private prefix, the documents where Debian keeps them and
  # the programs on PATH through links into it.
  listing = run(["dpkg-deb", "--contents", str(deb)], work)
  assert listing.returncode == 0, listing.stderr
  entries = {}
  for line in listing.stdout.splitlines():
    path = line.split(None, 5)[5]
    if not path.endswith("/"):
      name, _, target = path.partition(" -> ")
      entries[name.removeprefix("./")] = target
  expected = {f"{DEB_PREFIX}/{f}": "" for f in tree if not f.startswith("share/")}
  expected |= {f"usr/{f}": "" for f in tree if f.startswith("share/")}
  expected |= {f"usr/bin/{program}": f"../lib/korvel-core/bin/{program}" for program in PROGRAMS}
  expected[OVERRIDES] = ""
  assert entries == expected

  control = run(["dpkg-deb", "--field", str(deb), "Package", "Depends"], work)
  fields = dict(line.split(": ", 1) for line in control.stdout.splitlines())
  assert fields["Package"] == "korvel-core"
  depends = {re.match(r"[\w.+-]+", d.strip()).group(0): d.strip() for d in fields["Depends"].split(",")}
  linked = ["libc6", "libstdc++6", "libsndfile1", "libcurl4", "libmd0"]
  if WITH_BN24:
    linked.append("libpython3.11")
    assert "python3.11" in depends
  for package in linked:
    # Computed from the linked libraries, so each carries a version.
    assert re.fullmatch(rf"{re.escape(package)} \(>= [^)]+\)", depends.get(package, "")), fields["Depends"]
  assert not any("onnxruntime" in name or "fftw" in name for name in depends)

  # Unpacked, the program runs through its link in usr/bin.
  for program in PROGRAMS:
    assert runpath_of(root / DEB_PREFIX / "bin" / program) == ([RUNPATH], [])
  helped = run_emptied([str(root / "usr" / "bin" / "bn3"), "--help"], work, PATH="/usr/bin:/bin")
  assert helped.returncode == 0 and helped.stdout.startswith("usage: bn3"), helped.stderr
  for program in ("bn3", "bn3-cluster", "bn3-embed", "bn3-search"):
    told = run_emptied([str(root / "usr" / "bin" / program), "--version"], work, PATH="/usr/bin:/bin")
    assert told.returncode == 0, told.stderr
    assert re.fullmatch(rf"{program} {re.escape(VERSION)}\nONNX Runtime \d+\.\d+\.\d+\n", told.stdout), told.stdout
  if WITH_BN24:
    # Started through the link, bn24 still looks for its module beside the real file.
    check_bn24_job(str(root / "usr" / "bin" / "bn24"), "/usr/bin:/bin", work / "deb-bn24")


def test_lintian_finds_no_error_or_warning_and_every_override_is_used(packages: Packages, work: pathlib.Path) -> None:
  checked = run(["lintian", "--fail-on", "error,warning", "--info", str(packages.deb)], work)
  lines = checked.stdout.splitlines()
  assert not [line for line in lines if line[:2] in ("E:", "W:")], checked.stdout
  assert checked.returncode == 0, checked.stdout + checked.stderr
  # An override that no longer matches (a newer ONNX Runtime, say) hides
  # nothing and must go; each one says why it is there, on the line above.
  assert not [line for line in lines if "unused-override" in line], checked.stdout
  overrides = (packages.deb_root / OVERRIDES).read_text(encoding="utf-8").splitlines()
  assert [line for line in overrides if line and not line.startswith("#")], "no overrides"
  for index, line in enumerate(overrides):
    if line and not line.startswith("#"):
      assert index > 0 and overrides[index - 1].startswith("# "), line


def copyright_paragraphs(text: str) -> list[dict[str, str]]:
  """Debian's machine-readable copyright format: paragraphs of fields, a
  field's continuation lines starting with a blank."""
  paragraphs = []
  for block in re.split(r"\n\s*\n", text.strip()):
    fields: dict[str, str] = {}
    name = None
    for line in block.splitlines():
      if line.startswith((" ", "\t")):
        assert name, f"continuation line without a field: {line!r}"
        fields[name] += "\n" + line.strip()
      else:
        name, _, value = line.partition(":")
        assert name and name not in fields, f"bad or repeated field: {line!r}"
        fields[name] = value.strip()
    paragraphs.append(fields)
  return paragraphs


def test_the_copyright_file_names_every_shipped_file_its_licence_and_the_licence_texts(packages: Packages) -> None:
  root = packages.deb_root
  text = (root / "usr/share/doc/korvel-core/copyright").read_text(encoding="utf-8")
  header, *paragraphs = copyright_paragraphs(text)
  assert header["Format"] == "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
  files = [p for p in paragraphs if "Files" in p]
  texts = {p["License"].split("\n", 1)[0]: p["License"] for p in paragraphs if "Files" not in p}
  assert all("\n" in body for body in texts.values()), "a License paragraph without its text"

  shipped = sorted(p.relative_to(root).as_posix() for p in root.rglob("*") if not p.is_dir() or p.is_symlink())
  patterns = [(pattern, p) for p in files for pattern in p["Files"].split()]
  for path in shipped:
    assert any(fnmatch.fnmatchcase(path, pattern) for pattern, _ in patterns), f"{path} is named in no Files paragraph"
  for pattern, _ in patterns:
    assert any(fnmatch.fnmatchcase(path, pattern) for path in shipped), f"{pattern} names no shipped file"
  for paragraph in files:
    assert paragraph.get("Copyright"), paragraph["Files"]
    for name in re.split(r" and | or ", paragraph["License"].split("\n", 1)[0]):
      assert name in texts, f"licence {name} of {paragraph['Files']} has no text"

  # The programs' own licence is the project's LICENSE; ONNX Runtime's
  # third-party notices are there in full, but for the Apache License's text,
  # which Debian keeps once for all packages.
  ours = next(p for p in files if f"{DEB_PREFIX}/bin/bn3" in p["Files"].split())
  assert ours["License"].startswith("Expat")
  licence = (SOURCE / "LICENSE").read_text(encoding="utf-8")
  assert "Permission is hereby granted, free of charge" in licence and "Permission is hereby granted" in texts["Expat"]
  notices = texts["ONNX-Runtime-third-party-notices"]
  assert "THIRD PARTY SOFTWARE NOTICES AND INFORMATION" in notices
  assert "/usr/share/common-licenses/Apache-2.0" in notices
  assert "TERMS AND CONDITIONS FOR USE, REPRODUCTION" not in notices


def test_the_changelog_is_of_this_version(packages: Packages, work: pathlib.Path) -> None:
  changelog = work / "changelog"
  changelog.write_bytes(gzip.decompress((packages.deb_root / "usr/share/doc/korvel-core/changelog.gz").read_bytes()))
  parsed = run(["dpkg-parsechangelog", "-l", str(changelog), "-S", "Version"], work)
  control = run(["dpkg-deb", "--field", str(packages.deb), "Version"], work)
  assert (parsed.stdout.strip(), control.stdout.strip()) == (VERSION, VERSION), parsed.stderr + control.stderr


def page_source(root: pathlib.Path, program: str) -> str:
  """A manual page's troff source with its escaped minus signs as plain ones."""
  source = gzip.decompress((root / "usr/share/man/man1" / f"{program}.1.gz").read_bytes()).decode("utf-8")
  return source.replace("\\-", "-")


@pytest.mark.parametrize("program", PROGRAMS)
def test_the_manual_pages_render_cleanly_and_follow_the_help(
  program: str, packages: Packages, work: pathlib.Path
) -> None:
  root = packages.deb_root
  # As `man bn3` finds it once the package is installed.
  shown = run(
    ["man", "--warnings", "-E", "UTF-8", "-M", str(root / "usr/share/man"), program],
    work,
    env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0"),
  )
  assert shown.returncode == 0 and shown.stderr == "", shown.stderr
  assert shown.stdout.startswith(program.upper() + "(1)")
  source = page_source(root, program)
  if program == "bn24":
    # Written by hand: the analyser owns bn24's --help.
    assert f'"korvel-core {VERSION}"' in source and "--file_list" in source
    return
  # Made from --help: every option the program lists is in the page.
  helped = run_emptied([str(root / "usr/bin" / program), "--help"], work, PATH="/usr/bin:/bin")
  options = set(re.findall(r"(?<![\w-])--[a-z][\w-]*", helped.stdout))
  assert "--version" in options
  assert {o for o in options if o not in source} == set()
  assert f"{program} {VERSION}" in source
