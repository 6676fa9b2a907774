"""What the Python tests share: where the source tree and the build are, and
the programs in the build. ctest names both folders (KORVEL_SOURCE_DIR,
KORVEL_BUILD_DIR); a test run by hand from the source tree falls back to it
and build/default. In a cross build the program paths name launchers that
run the programs under an emulator.

Helpers that several folders use live beside this file: app_data (small
generated models and recordings), bn24 (running bn24) and slurm_node (a
Slurm cluster of two nodes on this machine).
"""

from __future__ import annotations

import os
import pathlib

SOURCE = pathlib.Path(os.environ.get("KORVEL_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BUILD = pathlib.Path(os.environ.get("KORVEL_BUILD_DIR", SOURCE / "build" / "default"))

# A cross build (the arm64 presets) runs its programs under an emulator: it
# writes a launcher per program into emulated/, and the tests run that in the
# program's place.
EMULATED = (BUILD / "emulated").is_dir()


def _program(folder: str, name: str) -> pathlib.Path:
  return BUILD / "emulated" / name if EMULATED else BUILD / "korvel_core" / folder / name


BN3 = _program("bn3", "bn3")
BN3_CLUSTER = _program("bn3_cluster", "bn3-cluster")
BN3_EXPORT = _program("bn3_export", "bn3-export")
BN3_EMBED = _program("bn3_embed", "bn3-embed")
BN3_SEARCH = _program("bn3_embed", "bn3-search")
BN24 = _program("bn24", "bn24")
