"""korvel_core added to another CMake project with add_subdirectory: the model
library links and runs there, only its public header is reachable, and the
subproject brings neither tests, install rules nor a search for Python."""

from __future__ import annotations

import os
import pathlib
import re
import shutil
import subprocess
import tempfile

SOURCE = pathlib.Path(os.environ.get("KORVEL_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
CONSUMER = pathlib.Path(__file__).resolve().parent / "consumer"


# The consumer compiles the model library afresh; through ccache, as the
# project's own trees do, a second run reuses what the first compiled.
CCACHE = shutil.which("ccache")
LAUNCHER = [f"-DCMAKE_CXX_COMPILER_LAUNCHER={CCACHE}", f"-DCMAKE_C_COMPILER_LAUNCHER={CCACHE}"] if CCACHE else []
CCACHE_ENV = {"CCACHE_BASEDIR": str(SOURCE), "CCACHE_NOHASHDIR": "true"}


def run(args: list[str], cwd: pathlib.Path) -> subprocess.CompletedProcess[str]:
  env = {**os.environ, **CCACHE_ENV}
  return subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=1200, env=env)


def test_consumer_links_the_model_library_and_sees_only_its_public_header() -> None:
  with tempfile.TemporaryDirectory(prefix="korvel-consumer-") as tmp:
    build = pathlib.Path(tmp)
    configured = run(
      [
        "cmake",
        "-G",
        "Ninja",
        "-S",
        str(CONSUMER),
        "-B",
        str(build),
        f"-DKORVEL_SOURCE={SOURCE}",
        "-DKORVEL_BUILD_BN24=OFF",
        *LAUNCHER,
      ],
      build,
    )
    assert configured.returncode == 0, configured.stdout + configured.stderr

    built = run(["cmake", "--build", str(build), "--target", "consumer"], build)
    assert built.returncode == 0, built.stdout + built.stderr
    ran = run([str(build / "consumer")], build)
    assert ran.returncode == 0 and ran.stdout.startswith("refused: "), ran.stdout + ran.stderr
    assert "no-such-" in ran.stdout
    # FFTW is GPL: a program that links the model library must not get it.
    linked = run(["ldd", str(build / "consumer")], build)
    assert linked.returncode == 0 and "fftw" not in linked.stdout.lower(), linked.stdout

    headers = (build / "probes.txt").read_text().split(";")
    for header in headers:
      target = "probe_" + re.sub(r"[^A-Za-z0-9_]", "_", header)
      probe = run(["cmake", "--build", str(build), "--target", target], build)
      assert probe.returncode != 0, f"{header} is reachable from a project that links the model library"
      assert re.search(rf"{re.escape(header)}: No such file or directory", probe.stdout + probe.stderr), (
        probe.stdout + probe.stderr
      )
