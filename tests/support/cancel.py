"""Cancelling a running bn3 as the host does: a signal once the first
recording has finished."""

from __future__ import annotations

import os
import pathlib
import signal
import struct
import subprocess
import time
from dataclasses import dataclass


def write_long_silence(path: pathlib.Path, hours: float, rate: int = 16000) -> None:
  """A 16-bit mono WAV of digital silence, hours long, as a sparse file: it
  takes no disk, reads as fast as memory, and keeps a job busy long after
  short recordings beside it have finished, whatever the number of cores."""
  data = int(hours * 3600 * rate) * 2
  header = (
    b"RIFF" + struct.pack("<I", 36 + data) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 1, rate, 2 * rate, 2, 16)
  )
  with open(path, "wb") as f:
    f.write(header + b"data" + struct.pack("<I", data))
    f.truncate(44 + data)


@dataclass
class Cancelled:
  before: list[str]  # standard output up to the first "Finished" line, which it ends with when one came
  after: str  # standard output after the signal
  returncode: int
  pid: int  # bn3's, which also leads the session its processes run in


def signal_after_first_result(
  args: list[str], sig: signal.Signals, env: dict[str, str], timeout: float, cwd=None, settle: float = 0.0
) -> Cancelled:
  """Runs `args` in a session of its own, reads standard output up to the
  first "Finished" line, waits `settle` seconds and sends `sig`. Whatever
  still runs at the end is killed."""
  proc = subprocess.Popen(
    args, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True
  )
  before = []
  try:
    for line in proc.stdout:
      before.append(line.rstrip("\n"))
      if line.startswith("Finished"):
        break
    if before and before[-1].startswith("Finished"):
      time.sleep(settle)
      proc.send_signal(sig)
    after, _ = proc.communicate(timeout=timeout)
  finally:
    if proc.poll() is None:
      os.killpg(proc.pid, signal.SIGKILL)
      proc.wait()
  return Cancelled(before, after, proc.returncode, proc.pid)
