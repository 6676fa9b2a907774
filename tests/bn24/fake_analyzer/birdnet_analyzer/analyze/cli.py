"""Reports what bn24 set up, as one JSON line "FAKE {...}" on standard output,
then ends as FAKE_OUTCOME asks: "" returns None, "return:X" returns X (an int
when X is one), "exit:X" raises SystemExit(X) (None for "exit:"), "raise"
raises RuntimeError, "wait" sleeps until a signal ends it, and
"terminate_while_sending" ends a pool while its task handler is sending a
task larger than a pipe holds, "terminate_after_a_torn_task" ends one whose
task pipe starts with a cut-off task, and both then print "POOL terminated". The report holds
the process's signal masks as /proc shows them. With --threads 2 or more and
two or more files the names are taken in a multiprocessing pool, as the real
analyser does."""

import argparse
import json
import multiprocessing
import os
import struct
import sys
import threading
import time

import birdnet_analyzer.config as cfg
from birdnet_analyzer import utils
from birdnet_analyzer.analyze import utils as analyze_utils


def _value(text):
  return int(text) if text.lstrip("-").isdigit() else text


def _signal_masks():
  with open("/proc/self/status", encoding="utf-8", errors="replace") as status:
    fields = dict(line.rstrip("\n").split(":\t", 1) for line in status if ":\t" in line)
  return {name: fields[name] for name in ("SigBlk", "SigIgn", "SigCgt")}


def main():
  parser = argparse.ArgumentParser()
  parser.add_argument("audio_input")
  parser.add_argument("-o", "--output", default="")
  parser.add_argument("--rtype", nargs="+", default=["table"])
  parser.add_argument("--threads", type=int, default=1)
  args, _ = parser.parse_known_args()

  cfg.OUTPUT_PATH = args.output
  cfg.RESULT_TYPES = set(args.rtype)
  first = utils.collect_audio_files(args.audio_input)
  second = utils.collect_audio_files(args.audio_input, 3)
  items = [(f, cfg.get_config()) for f in first]
  if args.threads >= 2 and len(items) >= 2:
    with multiprocessing.Pool(args.threads) as pool:
      workers = pool.map(analyze_utils.names_in_worker, items)
  else:
    workers = [analyze_utils.names_in_worker(item) for item in items]

  report = {
    "argv": sys.argv,
    "files": first,
    "fresh_list": first == second and first is not second,
    "pid": os.getpid(),
    "signals": _signal_masks(),
    "workers": workers,
  }
  print("FAKE " + json.dumps(report), flush=True)

  outcome = os.environ.get("FAKE_OUTCOME", "")
  kind, _, value = outcome.partition(":")
  if kind == "return":
    return _value(value)
  if kind == "exit":
    raise SystemExit(_value(value) if value else None)
  if kind == "raise":
    raise RuntimeError("fake analyser failed")
  if kind == "wait":
    time.sleep(600)
  if kind == "terminate_while_sending":
    sending = threading.Event()
    with multiprocessing.Pool(1) as pool:
      # The worker sleeps on the first task; the second is being sent.
      pool.imap(time.sleep, [600, analyze_utils.SlowToSend(sending)])
      sending.wait(60)
    print("POOL terminated", flush=True)
  if kind == "terminate_after_a_torn_task":
    with multiprocessing.Pool(1) as pool:
      pool.apply_async(analyze_utils.sleep_once_started)
      analyze_utils.STARTED.wait(60)
      # What a worker interrupted while reading a task leaves behind: a
      # header that promises a megabyte, and a little of it.
      os.write(pool._inqueue._writer.fileno(), struct.pack("!i", 1 << 20) + bytes(1000))
    print("POOL terminated", flush=True)
  return None
