"""Test-only start-up hook for bn24's analyser and its workers: picks the
multiprocessing start method from KORVEL_TEST_START_METHOD and notes every
fresh Python that multiprocessing starts (pid and executable) in the file
KORVEL_TEST_START_LOG."""

import os
import sys

_method = os.environ.get("KORVEL_TEST_START_METHOD")
if _method:
  import multiprocessing

  multiprocessing.set_start_method(_method, force=True)
  _log = os.environ.get("KORVEL_TEST_START_LOG")
  if _log and any("multiprocessing" in arg for arg in sys.orig_argv[1:]):
    with open(_log, "a", encoding="utf-8") as note:
      note.write(f"{os.getpid()} {sys.executable}\n")
