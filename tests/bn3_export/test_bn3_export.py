"""bn3-export as built, on a small job made here: recordings of different
rates, lengths and channel counts whose names hold commas, quotes, tabs and
letters beyond ASCII, with bn3 result files written as bn3 writes them. Its
tables are compared byte for byte with birdnet-analyzer 2.4's own writers run
on the same detections (analyzer_oracle.py, in .venv/analyzer), read back
with Python's csv module and pandas, and its clips are decoded again."""

from __future__ import annotations

import csv
import dataclasses
import io
import json
import os
import pathlib
import subprocess

import numpy as np
import pandas as pd
import pytest
import soundfile as sf
from support import BN3_EXPORT as EXPORT
from support import SOURCE

ANALYZER_PYTHON = SOURCE / ".venv" / "analyzer" / "bin" / "python"
ORACLE = pathlib.Path(__file__).with_name("analyzer_oracle.py")
HEADER = ["Start (s)", "End (s)", "Scientific name", "Common name", "Confidence", "File", "model"]
CODES = {"Turdus merula": "eurbla", "Parus major": "gretit1"}


@dataclasses.dataclass
class Recording:
  path: pathlib.Path
  rate: int
  seconds: float
  channels: int
  # (start, end, label, confidence) as bn3 writes them; None: no result file.
  detections: list[tuple[str, str, str, str]] | None


def recordings(root: pathlib.Path) -> list[Recording]:
  blackbird, tit = "Turdus merula_Eurasian Blackbird", "Parus major_Great Tit"
  nuthatch = 'Sitta europaea_Eurasian Nuthatch, "the climber"'
  robin = "Erithacus rubecula_Rødstrupe"
  return [
    Recording(
      root / "a" / "dawn, chorus.wav",
      44100,
      9.5,
      1,
      [
        ("0.0", "3.0", blackbird, "0.9120"),
        ("0.0", "3.0", tit, "0.3001"),
        ("4.5", "7.5", nuthatch, "0.5"),
        ("6.0", "9.0", blackbird, "0.8432"),
      ],
    ),
    Recording(
      root / "a" / 'say "hi".flac', 22050, 7.0, 2, [("1.5", "4.5", robin, "0.7777"), ("3.0", "6.0", tit, "0.9999")]
    ),
    Recording(root / "b" / "tab\there.wav", 48000, 4.0, 1, [("0.0", "3.0", blackbird, "0.4000")]),
    Recording(root / "b" / "Ægithalos på ön.wav", 32000, 12.25, 1, []),
    Recording(root / "b" / "sub" / "quiet.wav", 16000, 3.0, 1, None),
  ]


def csv_line(fields: list[str]) -> str:
  out = io.StringIO()
  csv.writer(out, lineterminator="\r\n").writerow(fields)
  return out.getvalue()


def write_job(root: pathlib.Path) -> tuple[list[Recording], pathlib.Path]:
  rng = np.random.default_rng(7)
  results = root / "results"
  results.mkdir(parents=True)
  job = recordings(root / "rec")
  for r in job:
    r.path.parent.mkdir(parents=True, exist_ok=True)
    shape = (int(r.seconds * r.rate), r.channels) if r.channels > 1 else int(r.seconds * r.rate)
    sf.write(r.path, rng.uniform(-0.5, 0.5, shape), r.rate, subtype="PCM_16")
    if r.detections is None:
      continue
    text = csv_line(HEADER)
    for start, end, label, conf in r.detections:
      latin, common = label.split("_", 1)
      text += csv_line([start, end, latin, common, conf, r.path.name, "birdnet_v3.0"])
    (results / (r.path.stem + ".BirdNET.results.csv")).write_bytes(text.encode("utf-8"))
  (results / "ghost.BirdNET.results.csv").write_bytes(csv_line(HEADER).encode("utf-8"))
  return job, results


def app_data(root: pathlib.Path) -> pathlib.Path:
  folder = root / "app" / "acoustic-models" / "v3.0"
  folder.mkdir(parents=True)
  rows = ["sci_name;com_name;species_code;class"] + [f'{sci};"x";{code};Aves' for sci, code in CODES.items()]
  rows.append("Sitta europaea;Nuthatch;;Aves")
  (folder / "labels_raw-0123456789ab.csv").write_bytes(("\ufeff" + "\r\n".join(rows) + "\r\n").encode("utf-8"))
  return root / "app"


def run_export(args: list[str], root: pathlib.Path, app: pathlib.Path | None = None) -> subprocess.CompletedProcess:
  env = {**os.environ, "BIRDNET_APP_DATA": str(app if app is not None else root / "no-app")}
  return subprocess.run([str(EXPORT), *args], capture_output=True, text=True, env=env, cwd=root)


ALL = ["raven", "audacity", "kaleidoscope", "combined", "summary"]


@pytest.fixture(scope="module")
def exported(tmp_path_factory: pytest.TempPathFactory):
  root = tmp_path_factory.mktemp("job")
  job, results = write_job(root)
  done = run_export([str(root / "rec"), "-o", str(results), "--format", *ALL], root, app_data(root))
  return root, job, results, done


def test_reports_what_has_no_partner_and_counts_it(exported) -> None:
  root, job, results, done = exported
  assert done.returncode == 1, done.stderr
  assert done.stderr.splitlines() == [
    f"No result for {root / 'rec/b/sub/quiet.wav'}",
    f"No recording for {results / 'ghost.BirdNET.results.csv'}",
  ]
  assert done.stdout == (
    "Exported 4 of 5 recordings (7 detections, 0 clips); 1 without a result, "
    "1 results without a recording, 0 problems\n"
  )


def oracle(root: pathlib.Path, job: list[Recording]) -> pathlib.Path:
  out = root / "oracle"
  oracle_request = {
    "settings": {"fmin": 0, "fmax": 15000, "audio_speed": 1.0, "lat": -1, "lon": -1, "week": -1, "overlap": 0.0},
    "codes": {
      label: CODES[label.split("_")[0]]
      for r in job
      for *_, label, _ in (r.detections or [])
      if label.split("_")[0] in CODES
    },
    "recordings": [
      {
        "path": str(r.path),
        "stem": r.path.stem,
        "detections": [[float(s), float(e), label, float(c)] for s, e, label, c in r.detections],
      }
      for r in job
      if r.detections is not None
    ],
  }
  (root / "oracle.json").write_text(json.dumps(oracle_request), encoding="utf-8")
  subprocess.run(
    [str(ANALYZER_PYTHON), str(ORACLE), str(root / "oracle.json"), str(out)],
    check=True,
    capture_output=True,
    env={**os.environ, "TF_CPP_MIN_LOG_LEVEL": "3"},
  )
  return out


def test_tables_are_the_analyzers_bytes(exported) -> None:
  root, job, results, _ = exported
  theirs = oracle(root, job)
  for r in job:
    if r.detections is None:
      continue
    stem = r.path.stem
    raven = (results / f"{stem}.BirdNET.selection.table.txt").read_bytes()
    assert raven == (theirs / "per_file" / f"{stem}.clean").read_bytes(), stem
    assert (results / f"{stem}.BirdNET.results.txt").read_bytes() == (
      theirs / "per_file" / f"{stem}.audacity"
    ).read_bytes()
  for name in ("BirdNET_Kaleidoscope.csv", "BirdNET_CombinedTable.csv", "BirdNET_SelectionTable.txt"):
    assert (results / name).read_bytes() == (theirs / name).read_bytes(), name


def test_tables_read_back_into_the_values_written(exported) -> None:
  root, job, results, _ = exported
  detected = [(r, d) for r in job if r.detections for d in r.detections]
  combined = pd.read_csv(results / "BirdNET_CombinedTable.csv", encoding="utf-8")
  assert list(combined.columns) == HEADER[:5] + ["File"]
  assert [
    (row["File"], row["Scientific name"] + "_" + row["Common name"], f"{row['Confidence']:.4f}")
    for _, row in combined.iterrows()
  ] == [(str(r.path), d[2], f"{float(d[3]):.4f}") for r, d in detected]
  with open(results / "BirdNET_Kaleidoscope.csv", encoding="utf-8", newline="") as f:
    kaleidoscope = list(csv.DictReader(f))
  assert [
    (os.path.join(k["INDIR"], k["FOLDER"], k["IN FILE"]), float(k["OFFSET"]), float(k["DURATION"]))
    for k in kaleidoscope
  ] == [(str(r.path), float(d[0]), float(d[1]) - float(d[0])) for r, d in detected]
  # Tab-separated tables carry no quoting: read them without.
  raven = pd.read_csv(results / "dawn, chorus.BirdNET.selection.table.txt", sep="\t", quoting=csv.QUOTE_NONE)
  assert raven["Species Code"].tolist() == [
    "eurbla",
    "gretit1",
    "Sitta europaea_Eurasian Nuthatch, \"the climber\"",
    "eurbla",
  ]
  assert raven["High Freq (Hz)"].tolist() == [15000] * 4
  flac = pd.read_csv(results / 'say "hi".BirdNET.selection.table.txt', sep="\t", quoting=csv.QUOTE_NONE)
  assert flac["High Freq (Hz)"].tolist() == [11025] * 2 and flac["Common Name"].tolist() == ["Rødstrupe", "Great Tit"]
  tabbed = (results / "tab\there.BirdNET.selection.table.txt").read_text(encoding="utf-8").splitlines()
  assert tabbed[1].split("\t")[10] == str(job[2].path).replace("\t", " ")
  header_only = results / "Ægithalos på ön.BirdNET.selection.table.txt"
  assert header_only.read_text(encoding="utf-8").count("\n") == 1
  assert (results / "Ægithalos på ön.BirdNET.results.txt").read_bytes() == b""
  assert (results / "dawn, chorus.BirdNET.results.txt").read_text(encoding="utf-8").splitlines()[2] == (
    '4.5\t7.5\tSitta europaea, Eurasian Nuthatch, "the climber"\t0.5000'
  )


def test_combined_raven_times_add_up_exactly(exported) -> None:
  _, job, results, _ = exported
  listed = (results / "BirdNET_SelectionTable.list.txt").read_text(encoding="utf-8").splitlines()
  with_result = [r for r in job if r.detections is not None]
  # The files Raven opens, as they are named (the analyser lists them as its
  # table names them, where a tab became a space).
  assert listed == [str(r.path) for r in with_result]
  offsets, offset = {}, 0.0
  for r in with_result:
    offsets[str(r.path).replace("\t", " ")] = offset
    offset += sf.info(r.path).frames / sf.info(r.path).samplerate
  rows = list(
    csv.DictReader(
      open(results / "BirdNET_SelectionTable.txt", encoding="utf-8"), delimiter="\t", quoting=csv.QUOTE_NONE
    )
  )
  assert [int(row["Selection"]) for row in rows] == list(range(1, 8))
  for row in rows:
    shift = offsets[row["Begin Path"]]
    assert float(row["Begin Time (s)"]) == float(row["File Offset (s)"]) + shift
    assert float(row["End Time (s)"]) - float(row["Begin Time (s)"]) == pytest.approx(3.0, abs=1e-9)


def test_summary_has_a_row_per_species(exported) -> None:
  root, job, results, _ = exported
  summary = pd.read_csv(results / "BirdNET_Summary.csv", encoding="utf-8")
  assert summary.to_dict("records")[:2] == [
    {
      "Scientific name": "Turdus merula",
      "Common name": "Eurasian Blackbird",
      "Detections": 3,
      "Recordings": 2,
      "Best confidence": 0.912,
      "Best file": str(job[0].path),
      "Best start (s)": 0.0,
      "Best end (s)": 3.0,
    },
    {
      "Scientific name": "Parus major",
      "Common name": "Great Tit",
      "Detections": 2,
      "Recordings": 2,
      "Best confidence": 0.9999,
      "Best file": str(job[1].path),
      "Best start (s)": 3.0,
      "Best end (s)": 6.0,
    },
  ]
  assert len(summary) == 4
  assert (results / "BirdNET_Summary.csv").read_bytes().endswith(b"\r\n")


def test_clips_decode_to_the_samples_of_their_span(tmp_path: pathlib.Path) -> None:
  job, results = write_job(tmp_path)
  clips = tmp_path / "clips"
  done = run_export(
    [str(tmp_path / "rec"), "-o", str(results), "--clips", str(clips), "--top", "2", "--padding", "0.5"], tmp_path
  )
  # Two of the blackbird and of the tit, one of the others.
  assert "(7 detections, 6 clips)" in done.stdout, done.stdout + done.stderr
  blackbird = sorted(p.name for p in (clips / "Turdus merula_Eurasian Blackbird").iterdir())
  assert blackbird == ["dawn, chorus_0.0s_0.9120.wav", "dawn, chorus_6.0s_0.8432.wav"]
  # The best two only; the clip at 0 s has no padding before the start.
  data, rate = sf.read(clips / "Turdus merula_Eurasian Blackbird" / "dawn, chorus_0.0s_0.9120.wav", dtype="float32")
  source, source_rate = sf.read(job[0].path, dtype="float32")
  assert rate == source_rate == 44100
  np.testing.assert_array_equal(data, source[0 : round(3.5 * rate)])
  data, _ = sf.read(clips / "Turdus merula_Eurasian Blackbird" / "dawn, chorus_6.0s_0.8432.wav", dtype="float32")
  np.testing.assert_array_equal(data, source[round(5.5 * rate) : len(source)])  # cut at the recording's end
  # A stereo recording's clip is its mono mix, as the model hears it.
  data, rate = sf.read(clips / "Erithacus rubecula_Rødstrupe" / 'say "hi"_1.5s_0.7777.wav', dtype="float32")
  stereo, _ = sf.read(job[1].path, dtype="float32")
  np.testing.assert_array_equal(data, stereo[round(1.0 * rate) : round(5.0 * rate)].mean(axis=1, dtype=np.float32))
  nuthatch = clips / 'Sitta europaea_Eurasian Nuthatch, "the climber"'
  assert [p.name for p in nuthatch.iterdir()] == ["dawn, chorus_4.5s_0.5000.wav"]
  # A padding past any recording's length gives the whole recording.
  whole = tmp_path / "whole"
  done = run_export(
    [str(job[0].path), "-o", str(results), "--clips", str(whole), "--top", "1", "--padding", "1e300"], tmp_path
  )
  data, _ = sf.read(whole / "Turdus merula_Eurasian Blackbird" / "dawn, chorus_0.0s_0.9120.wav", dtype="float32")
  np.testing.assert_array_equal(data, source)

  # --min_conf: every detection at least that sure, whatever --top would say.
  sure = tmp_path / "sure"
  run_export([str(tmp_path / "rec"), "-o", str(results), "--clips", str(sure), "--min_conf", "0.8"], tmp_path)
  assert sorted(str(p.relative_to(sure)) for p in sure.rglob("*.wav")) == [
    "Parus major_Great Tit/say \"hi\"_3.0s_0.9999.wav",
    "Turdus merula_Eurasian Blackbird/dawn, chorus_0.0s_0.9120.wav",
    "Turdus merula_Eurasian Blackbird/dawn, chorus_6.0s_0.8432.wav",
  ]


def test_a_second_run_writes_the_same_bytes(tmp_path: pathlib.Path) -> None:
  job, results = write_job(tmp_path)

  def snapshot(folder: pathlib.Path) -> dict[str, bytes]:
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}

  outputs = []
  for n in range(2):
    to = tmp_path / f"out{n}"
    run_export(
      [str(tmp_path / "rec"), "-o", str(results), "--to", str(to), "--format", *ALL, "--clips", str(to / "clips")],
      tmp_path,
    )
    outputs.append(snapshot(to))
  assert outputs[0] == outputs[1]
  assert len(outputs[0]) == 2 * 4 + 5 + 7  # per recording, the job's tables, the clips
  assert not list(tmp_path.rglob("*.tmp")), "temporary files left behind"


def test_without_a_labels_table_codes_are_labels_and_it_says_so_once(tmp_path: pathlib.Path) -> None:
  job, results = write_job(tmp_path)
  (results / "ghost.BirdNET.results.csv").unlink()
  (tmp_path / "rec" / "b" / "sub" / "quiet.wav").unlink()
  done = run_export([str(tmp_path / "rec"), "-o", str(results), "--format", "raven", "combined"], tmp_path)
  assert done.returncode == 0, done.stderr
  assert done.stderr == (
    f"No labels table of the acoustic model in {tmp_path / 'no-app' / 'acoustic-models' / 'v3.0'}: "
    "Species Code gives each species' label instead\n"
  )
  raven = (results / "dawn, chorus.BirdNET.selection.table.txt").read_text(encoding="utf-8").splitlines()
  assert raven[1].split("\t")[7:9] == ["Eurasian Blackbird", "Turdus merula_Eurasian Blackbird"]


@pytest.mark.parametrize(
  ("names", "listed", "file_column", "owner"),
  [
    # bn3 keeps the later recording's result, whatever its rows say of the
    # file name they share, or when it has no rows at all.
    (["x/dawn.wav", "y/dawn.wav"], None, "dawn.wav", 1),
    (["x/dawn.wav", "y/dawn.flac"], None, None, 1),
    # Rows naming only the earlier one: bn3 could not read the later one.
    (["x/dawn.flac", "y/dawn.wav"], None, "dawn.flac", 0),
    # A file list naming a recording twice: bn3 counts its later place.
    (["x/dawn.wav", "y/dawn.wav"], [1, 0, 1], "dawn.wav", 1),
  ],
)
def test_a_shared_result_name_goes_to_the_recording_bn3_wrote_it_for(
  tmp_path: pathlib.Path, names: list[str], listed: list[int] | None, file_column: str | None, owner: int
) -> None:
  rec, results = tmp_path / "rec", tmp_path / "results"
  results.mkdir()
  for name in names:
    (rec / name).parent.mkdir(parents=True, exist_ok=True)
    sf.write(rec / name, np.zeros(16000 * 3, np.float32), 16000, format=name.rsplit(".")[-1].upper())
  rows = [] if file_column is None else [["0.0", "3.0", "Turdus merula", "Eurasian Blackbird", "0.9", file_column, "m"]]
  (results / "dawn.BirdNET.results.csv").write_text("".join(csv_line(r) for r in [HEADER, *rows]), encoding="utf-8")
  given = [str(rec)]
  if listed is not None:
    (tmp_path / "list.txt").write_text("".join(f"{rec / names[i]}\n" for i in listed), encoding="utf-8")
    given = ["--file_list", str(tmp_path / "list.txt")]
  done = run_export([*given, "-o", str(results), "--format", "combined"], tmp_path)
  other = 1 - owner
  assert done.stderr.splitlines()[0] == f"No result for {rec / names[other]}: its result name is {rec / names[owner]}'s"
  listed_text = (results / "BirdNET_SelectionTable.list.txt").read_text(encoding="utf-8")
  assert listed_text == f"{rec / names[owner]}\n"


@pytest.mark.parametrize(
  ("edit", "problem"),
  [
    # What a spreadsheet or an editor makes of a result file saved again.
    (lambda text: "\ufeff" + text, None),
    (lambda text: text.replace("\r\n", "\n"), None),
    (
      lambda text: text.replace("model\r\n", "model,notes\r\n").replace("birdnet_v3.0\r\n", "birdnet_v3.0,ok\r\n"),
      None,
    ),
    (lambda text: text.replace(",0.8432,", ",,"), 'row 5 has no number in "Confidence"'),
  ],
  ids=["byte-order mark", "LF line ends", "an extra column", "a broken row"],
)
def test_a_result_file_edited_by_hand(tmp_path: pathlib.Path, edit, problem: str | None) -> None:
  job, results = write_job(tmp_path)
  edited = results / "dawn, chorus.BirdNET.results.csv"
  edited.write_bytes(edit(edited.read_bytes().decode("utf-8")).encode("utf-8"))
  done = run_export([str(job[0].path), "-o", str(results), "--format", "audacity"], tmp_path)
  labels = results / "dawn, chorus.BirdNET.results.txt"
  if problem is None:
    assert (done.returncode, done.stdout.endswith(" 0 problems\n")) == (0, True), done.stderr
    assert labels.read_text(encoding="utf-8").splitlines()[3] == "6.0\t9.0\tTurdus merula, Eurasian Blackbird\t0.8432"
  else:
    assert done.returncode == 1 and f"{edited}: {problem}\n" in done.stderr
    assert not labels.exists()


def test_the_closing_line_counts_only_what_was_written(tmp_path: pathlib.Path) -> None:
  job, results = write_job(tmp_path)
  # A folder where a recording's label track should go: its rename fails.
  (results / "dawn, chorus.BirdNET.results.txt").mkdir()
  done = run_export([str(tmp_path / "rec" / "a"), "-o", str(results), "--format", "audacity"], tmp_path)
  assert done.returncode == 1
  assert done.stdout.startswith("Exported 1 of 2 recordings (2 detections, 0 clips); "), done.stdout


def test_file_list_and_faults_of_one_recording(tmp_path: pathlib.Path) -> None:
  job, results = write_job(tmp_path)
  (results / "dawn, chorus.BirdNET.results.csv").write_text("not,a,result\n", encoding="utf-8")
  listed = tmp_path / "list.txt"
  listed.write_text(f"{job[1].path}\n{job[0].path}\n{job[1].path}\n", encoding="utf-8")
  done = run_export(["--file_list", str(listed), "-o", str(results), "--format", "combined"], tmp_path)
  assert done.returncode == 1
  assert (
    f'{results / "dawn, chorus.BirdNET.results.csv"} is no bn3 result file: it has no column "Start (s)"' in done.stderr
  )
  # The list's order, each recording once; the one at fault is left out.
  assert (results / "BirdNET_SelectionTable.list.txt").read_text(encoding="utf-8") == f"{job[1].path}\n"
  assert "Exported 1 of 2 recordings" in done.stdout


def test_an_unreadable_recording_costs_only_what_needs_its_audio(tmp_path: pathlib.Path) -> None:
  job, results = write_job(tmp_path)
  job[2].path.write_bytes(b"RIFF\x00\x00 no audio here")
  done = run_export([str(tmp_path / "rec"), "-o", str(results), "--format", "raven", "audacity", "combined"], tmp_path)
  assert done.returncode == 1
  # The console shows a tab in a name escaped, so one report stays one line.
  shown = str(job[2].path).replace("\t", "\\t")
  assert f"Could not read {shown} for its rate and length: " in done.stderr
  assert not (results / "tab\there.BirdNET.selection.table.txt").exists()
  assert (results / "tab\there.BirdNET.results.txt").read_text(encoding="utf-8") == (
    "0.0\t3.0\tTurdus merula, Eurasian Blackbird\t0.4000\n"
  )
  # Left out of the job's Raven table, whose later times no longer count it.
  assert str(job[2].path) not in (results / "BirdNET_SelectionTable.list.txt").read_text(encoding="utf-8")
  assert str(job[2].path) in (results / "BirdNET_CombinedTable.csv").read_text(encoding="utf-8")
  assert "Exported 3 of 5 recordings" in done.stdout


@pytest.mark.parametrize(
  ("args", "message"),
  [
    (["-o", "r", "--format", "raven"], "give INPUT or --file_list, one of them"),
    (["in", "--format", "raven"], "-o RESULTS is required"),
    (["in", "-o", "r"], "nothing to do: give --format FORMAT or --clips DIR"),
    (
      ["in", "-o", "r", "--format", "raven", "excel"],
      "argument --format: invalid choice: 'excel' (choose from raven, audacity, kaleidoscope, combined, summary)",
    ),
    (
      ["in", "-o", "r", "--format", "raven", "--top", "3"],
      "--top, --min_conf and --padding choose clips: give --clips DIR too",
    ),
    (["in", "-o", "r", "--clips", "c", "--top", "0"], "argument --top: must be at least 1"),
    (["in", "-o", "r", "--clips", "c", "--min_conf", "1.5"], "argument --min_conf: must be between 0 and 1"),
    (["in", "-o", "r", "--format", "raven", "--audio_speed", "0"], "argument --audio_speed: must be above 0"),
    (
      ["in", "-o", "r", "--format", "raven", "--fmin", "9000", "--fmax", "500"],
      "--fmin must be at least 0 and below --fmax",
    ),
    (["in", "-o", "r", "--format", "raven", "--top"], "argument --top: expected one argument"),
  ],
)
def test_usage_errors_have_status_2(tmp_path: pathlib.Path, args: list[str], message: str) -> None:
  done = run_export(args, tmp_path)
  assert (done.returncode, done.stdout) == (2, "")
  assert done.stderr.startswith("usage: bn3-export ") and done.stderr.endswith(f"\nbn3-export: error: {message}\n")


def test_help_and_version(tmp_path: pathlib.Path) -> None:
  shown = run_export(["--help"], tmp_path)
  assert shown.returncode == 0 and shown.stdout.startswith("usage: bn3-export ")
  assert "--format FORMAT [FORMAT ...]" in shown.stdout
  told = run_export(["--version"], tmp_path)
  assert told.returncode == 0 and told.stdout.startswith("bn3-export ") and told.stdout.count("\n") == 1
