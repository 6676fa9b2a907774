"""What the Python tests share: where the source tree and the build are, and
the programs in the build. ctest names both folders (KORVEL_SOURCE_DIR,
KORVEL_BUILD_DIR); a test run by hand from the source tree falls back to it
and build/default.

Helpers that several folders use live beside this file: app_data (small
generated models and recordings), bn24 (running bn24) and slurm_node (a
one-node Slurm cluster).
"""

from __future__ import annotations

import os
import pathlib

SOURCE = pathlib.Path(os.environ.get("KORVEL_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BUILD = pathlib.Path(os.environ.get("KORVEL_BUILD_DIR", SOURCE / "build" / "default"))

BN3 = BUILD / "korvel_core" / "bn3" / "bn3"
BN3_CLUSTER = BUILD / "korvel_core" / "bn3_cluster" / "bn3-cluster"
BN24 = BUILD / "korvel_core" / "bn24" / "bn24"
