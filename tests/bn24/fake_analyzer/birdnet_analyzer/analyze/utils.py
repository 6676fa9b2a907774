import os
import sys

import birdnet_analyzer.config as cfg


def get_result_file_names(fpath):
  return {"unhooked": fpath}


def names_in_worker(item):
  """What a pool worker sees, called the way the real analyser's worker
  function is: config restored from the item, then the naming seam."""
  fpath, config = item
  cfg.set_config(config)
  return {"pid": os.getpid(), "executable": sys.executable, "names": get_result_file_names(fpath)}
