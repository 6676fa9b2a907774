import multiprocessing
import os
import sys
import time

import birdnet_analyzer.config as cfg


def get_result_file_names(fpath):
  return {"unhooked": fpath}


def names_in_worker(item):
  """What a pool worker sees, called the way the real analyser's worker
  function is: config restored from the item, then the naming seam."""
  fpath, config = item
  cfg.set_config(config)
  return {"pid": os.getpid(), "executable": sys.executable, "names": get_result_file_names(fpath)}


class SlowToSend:
  """A task argument that takes a second to pickle and then fills several
  pipes, like the real analyser's config: the pool's task handler is caught
  between its check for a stop and its write."""

  def __init__(self, started):
    self._started = started

  def __reduce__(self):
    self._started.set()
    time.sleep(1)
    return bytes, (bytes(1 << 20),)


# Made before any pool forks, so forked workers share it.
STARTED = multiprocessing.Event()


def sleep_once_started():
  STARTED.set()
  time.sleep(600)
