"""birdnet-analyzer 2.4's own table writers, run on given detections: the
oracle of bn3-export's tables. Run with the analyser's environment's Python:

  .venv/analyzer/bin/python analyzer_oracle.py JOB.json OUT_FOLDER

JOB.json holds {"settings": {...}, "codes": {label: code}, "recordings":
[{"path", "stem", "detections": [[start, end, label, conf], ...]}]}.
The differences that bn3-export makes on purpose are applied here, so that
the remaining bytes must agree: fields of the CSV tables are quoted as RFC
4180 asks (the analyser writes them bare), a tab or line break in a field of
the tab-separated tables becomes a space (it would split the field), and a
recording with no detection gets no dummy "nocall" row (BASE.table.clean is
the table without it; the job's table is combined as the analyser does).
"""

from __future__ import annotations

import csv
import io
import json
import os
import pathlib
import sys

import birdnet_analyzer.config as cfg
from birdnet_analyzer import audio
from birdnet_analyzer.analyze import utils


def tsv(text: str) -> str:
  return text.replace("\t", " ").replace("\r", " ").replace("\n", " ")


def quoted(text: str) -> str:
  out = io.StringIO()
  csv.writer(out, lineterminator="").writerow([text])
  return out.getvalue()


def main() -> int:
  job = json.loads(pathlib.Path(sys.argv[1]).read_text(encoding="utf-8"))
  out = pathlib.Path(sys.argv[2])
  out.mkdir(parents=True, exist_ok=True)
  settings = job["settings"]
  cfg.OUTPUT_PATH = str(out)
  cfg.CODES = job["codes"]
  cfg.BANDPASS_FMIN = settings["fmin"]
  cfg.BANDPASS_FMAX = settings["fmax"]
  cfg.AUDIO_SPEED = settings["audio_speed"]
  cfg.LATITUDE, cfg.LONGITUDE, cfg.WEEK = settings["lat"], settings["lon"], settings["week"]
  cfg.SIG_OVERLAP = settings["overlap"]
  cfg.RESULT_TYPES = ["table", "audacity", "kaleidoscope", "csv"]

  # The tab-separated tables name the path without tabs; its length and rate
  # are still the recording's.
  lengths = {tsv(r["path"]): audio.get_audio_file_length(r["path"]) for r in job["recordings"]}
  rates = {tsv(r["path"]): audio.get_sample_rate(r["path"]) for r in job["recordings"]}
  audio.get_audio_file_length = lambda path: lengths[path]
  audio.get_sample_rate = lambda path: rates[path]

  saved = []
  for r in job["recordings"]:
    result: dict[str, list] = {}
    for start, end, label, conf in r["detections"]:
      result.setdefault(f"{float(start)}-{float(end)}", []).append((label, conf))
    timestamps = utils.get_sorted_timestamps(result)
    tsv_result = {t: [(tsv(label), conf) for label, conf in rows] for t, rows in result.items()}
    names = {
      kind: str(out / "per_file" / f"{r['stem']}.{kind}") for kind in ("table", "audacity", "kaleidoscope", "csv")
    }
    os.makedirs(out / "per_file", exist_ok=True)
    utils.generate_raven_table(timestamps, tsv_result, tsv(r["path"]), names["table"])
    utils.generate_audacity(timestamps, tsv_result, names["audacity"])
    # The CSV writers with their fields quoted: labels go in quoted, and
    # Kaleidoscope's folder and file names are quoted as the path is split.
    quoted_result = {
      t: [("_".join(quoted(part) for part in label.split("_", 1)), conf) for label, conf in rows]
      for t, rows in result.items()
    }
    real_split = os.path.split
    os.path.split = lambda p: (real_split(p)[0], quoted(real_split(p)[1]))
    try:
      utils.generate_kaleidoscope(timestamps, quoted_result, r["path"], names["kaleidoscope"])
    finally:
      os.path.split = real_split
    utils.generate_csv(timestamps, quoted_result, quoted(r["path"]), names["csv"])
    saved.append(names)

  for names in saved:
    table = pathlib.Path(names["table"])
    lines = table.read_text(encoding="utf-8").splitlines(keepends=True)
    clean = [line for line in lines if "\tnocall\tnocall\t" not in line]
    table.with_suffix(".clean").write_text("".join(clean), encoding="utf-8")
  utils.combine_results(saved)
  return 0


if __name__ == "__main__":
  sys.exit(main())
