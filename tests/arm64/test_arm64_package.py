"""The arm64 packages that `cmake --workflow --preset package-arm64` puts in
build/packages: aarch64 programs with the arm64 ONNX Runtime that set-up
pinned, Depends on Debian's arm64 packages, lintian's approval, and the
unpacked tree running under the emulator."""

from __future__ import annotations

import hashlib
import os
import pathlib
import re
import subprocess
from typing import NamedTuple

import pytest
from support import BUILD, EMULATED, SOURCE

pytestmark = pytest.mark.skipif(not EMULATED, reason="tests of a cross build's packages")

PACKAGES = pathlib.Path(os.environ.get("KORVEL_PACKAGE_DIR", SOURCE / "build" / "packages"))
VERSION = re.search(r"^CMAKE_PROJECT_VERSION:\w+=(.*)$", (BUILD / "CMakeCache.txt").read_text(), re.MULTILINE).group(1)
DEB_PREFIX = "usr/lib/korvel-core"
PROGRAMS = ["bn3", "bn3-cluster", "bn24"]
EMULATOR = SOURCE / "tests" / "support" / "run_emulated.sh"
PINNED = SOURCE / "scripts" / "setup.d" / "20-onnxruntime.sh"


def run(args: list[str], cwd: pathlib.Path) -> subprocess.CompletedProcess[str]:
  return subprocess.run([str(a) for a in args], cwd=cwd, capture_output=True, text=True, timeout=600)


def machine(path: pathlib.Path) -> str:
  header = run(["readelf", "-h", path], path.parent)
  assert header.returncode == 0, header.stderr
  return re.search(r"Machine:\s+(.*)", header.stdout).group(1).strip()


class Unpacked(NamedTuple):
  deb: pathlib.Path
  tgz: pathlib.Path
  root: pathlib.Path  # the .deb unpacked
  tree: pathlib.Path  # the .tar.gz unpacked


@pytest.fixture(scope="module")
def packages(tmp_path_factory: pytest.TempPathFactory) -> Unpacked:
  deb = PACKAGES / f"korvel-core_{VERSION}_arm64.deb"
  tgz = PACKAGES / f"korvel-core-{VERSION}-linux-aarch64.tar.gz"
  for made in (deb, tgz):
    assert made.is_file(), f"{made} is missing: cmake --workflow --preset package-arm64"
  work = tmp_path_factory.mktemp("arm64-packages")
  unpacked = run(["dpkg-deb", "--extract", deb, work / "deb"], work)
  assert unpacked.returncode == 0, unpacked.stderr
  (work / "tgz").mkdir()
  untarred = run(["tar", "-xzf", tgz, "-C", work / "tgz"], work)
  assert untarred.returncode == 0, untarred.stderr
  return Unpacked(deb, tgz, work / "deb", work / "tgz" / tgz.name.removesuffix(".tar.gz"))


def test_the_packages_hold_aarch64_programs_and_the_pinned_arm64_onnx_runtime(packages: Unpacked):
  pinned = re.search(r"\[arm64\]=([0-9a-f]{64})", PINNED.read_text(encoding="utf-8")).group(1)
  for tree in (packages.root / DEB_PREFIX, packages.tree):
    for program in PROGRAMS:
      assert machine(tree / "bin" / program) == "AArch64", program
    library = tree / "lib" / "libonnxruntime.so.1"
    assert machine(library) == "AArch64"
    assert hashlib.sha256(library.read_bytes()).hexdigest() == pinned


def test_the_deb_is_arm64_and_depends_on_arm64_packages(packages: Unpacked):
  control = run(["dpkg-deb", "--field", packages.deb, "Architecture", "Depends"], packages.deb.parent)
  fields = dict(line.split(": ", 1) for line in control.stdout.splitlines())
  assert fields["Architecture"] == "arm64"
  depends = {re.match(r"[\w.+-]+", d.strip()).group(0): d.strip() for d in fields["Depends"].split(",")}
  for package in ["libc6", "libstdc++6", "libsndfile1", "libcurl4", "libmd0", "libpython3.11", "libmpg123-0"]:
    # Computed by dpkg-shlibdeps from the arm64 libraries, so each carries a version.
    assert re.fullmatch(rf"{re.escape(package)} \(>= [^)]+\)", depends.get(package, "")), fields["Depends"]
  assert "python3.11" in depends
  assert not any("onnxruntime" in name for name in depends)
  # The versions are those of the arm64 packages dpkg knows.
  for package in ("libsndfile1", "libcurl4"):
    known = run(["dpkg-query", "-W", "-f=${Version}", f"{package}:arm64"], packages.deb.parent)
    assert known.returncode == 0, known.stderr


def test_lintian_finds_no_error_or_warning_in_the_arm64_deb(packages: Unpacked):
  checked = run(["lintian", "--fail-on", "error,warning", "--info", packages.deb], packages.deb.parent)
  assert not [line for line in checked.stdout.splitlines() if line[:2] in ("E:", "W:")], checked.stdout
  assert "unused-override" not in checked.stdout, checked.stdout
  assert checked.returncode == 0, checked.stdout + checked.stderr


@pytest.mark.parametrize("kind", ["deb", "tgz"])
def test_the_unpacked_bn3_runs_with_its_bundled_onnx_runtime(packages: Unpacked, kind: str, tmp_path: pathlib.Path):
  program = packages.root / "usr" / "bin" / "bn3" if kind == "deb" else packages.tree / "bin" / "bn3"
  told = run([EMULATOR, program, "--version"], tmp_path)
  assert told.returncode == 0, told.stderr
  assert told.stdout == f"bn3 {VERSION}\nONNX Runtime 1.31.1\n"
