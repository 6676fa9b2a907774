"""The two hooks that bn24 installs in birdnet_analyzer.

bn24 makes this module its __main__. Pool workers started with spawn or
forkserver import the main module again by name before they take work, so
importing this module must install the result-naming hook (and the pool's
drain, below) and do nothing else. Modules of the package are reached
through the import system: after `import birdnet_analyzer` the attribute
`birdnet_analyzer.analyze` is a function, not the subpackage.
"""

import importlib
import multiprocessing.pool
import os
import sys

# The pool's drain below replaces a private method of Python 3.11's
# multiprocessing.pool. On another version that method may take other
# arguments or be gone, and the pool could hang where it should stop: better
# to refuse at once.
if sys.version_info[:2] != (3, 11):
  raise RuntimeError(
    "bn24's hooks are made for the multiprocessing.pool of Python 3.11, and this is Python "
    f"{sys.version_info[0]}.{sys.version_info[1]}: run the analyser in an environment made by Python 3.11"
  )

# Result type and file-name suffix, in the order the result-name map keeps.
_RESULT_SUFFIXES = (
  ("table", ".BirdNET.selection.table.txt"),
  ("audacity", ".BirdNET.results.txt"),
  ("kaleidoscope", ".BirdNET.results.kaleidoscope.csv"),
  ("csv", ".BirdNET.results.csv"),
)


def _result_names_by_basename(fpath):
  """Result file paths of one recording, straight in the output folder."""
  cfg = importlib.import_module("birdnet_analyzer.config")
  stem, dot, _ = os.path.basename(fpath).rpartition(".")
  if not dot:
    stem = os.path.basename(fpath)
  return {
    rtype: os.path.join(cfg.OUTPUT_PATH, stem + suffix)
    for rtype, suffix in _RESULT_SUFFIXES
    if rtype in cfg.RESULT_TYPES
  }


def install_file_collector(files):
  """Makes the analyser gather exactly `files`, whatever path it is given."""
  fixed = list(files)

  def collect_listed_files(_path, max_files=None):
    return list(fixed)

  importlib.import_module("birdnet_analyzer.utils").collect_audio_files = collect_listed_files


def _drain_tasks_until_the_task_handler_ends(inqueue, task_handler, _size):
  """Pool.terminate() on Python 3.11 empties the task pipe only while it has
  data, then stops the workers. The analyser's tasks carry its whole config
  (labels and all), far more than a pipe holds; a task handler that was
  about to send one when the interrupt came then blocks in the write for
  ever, and so does terminate(), which joins it. Keeping the pipe drained
  until the handler has ended lets it see the stop and send its sentinels
  while the workers are still alive.

  The pipe is read as raw bytes, not as messages: a worker interrupted in
  the middle of reading a task (Ctrl-C reaches the workers too) leaves the
  rest of that task in the pipe, and its bytes read as a message header
  would promise more data than will ever come."""
  inqueue._rlock.acquire()  # the workers take no task after this
  pipe = inqueue._reader.fileno()
  while task_handler.is_alive():
    if inqueue._reader.poll(0.05):
      os.read(pipe, 1 << 16)


importlib.import_module("birdnet_analyzer.analyze.utils").get_result_file_names = _result_names_by_basename
multiprocessing.pool.Pool._help_stuff_finish = staticmethod(_drain_tasks_until_the_task_handler_ends)
