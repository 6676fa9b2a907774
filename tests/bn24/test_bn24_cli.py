"""bn24 against a stand-in analyser package with the real one's seams: the
command line, the file list, both hooks, the argument vector, the exit status
and the hooks in pool workers under every start method."""
import json
import os
import sys

import pytest

from conftest import FAKE_ANALYZER, START_METHOD, base_env, run_bn24

SYSTEM_PYTHON = "/usr/bin/python3.11"


def fake_env(**extra):
    return base_env(PYTHONPATH=f"{START_METHOD}{os.pathsep}{FAKE_ANALYZER}", **extra)


def report_of(proc):
    lines = [line for line in proc.stdout.splitlines() if line.startswith("FAKE ")]
    assert len(lines) == 1, proc.stdout + proc.stderr
    return json.loads(lines[0][5:])


def console_lines(proc):
    return [line for line in proc.stdout.splitlines() if not line.startswith("FAKE ")]


@pytest.mark.parametrize(
    "args, message",
    [
        ([], "rizedev24_ozovede needs --file_list"),
        (["in", "--file_list=list.txt"], "rizedev24_ozovede needs --file_list"),
        (["in", "--FILE_LIST", "list.txt"], "rizedev24_ozovede needs --file_list"),
        (["in", "--file_list"], "--file_list needs a file"),
    ],
)
def test_usage_errors_end_before_the_analyser_starts(tmp_path, args, message):
    proc = run_bn24(args, tmp_path, fake_env())
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, "", message + "\n")


def test_list_entries_are_trimmed_normalised_and_checked(tmp_path):
    (tmp_path / "rec").mkdir()
    (tmp_path / "rec" / "x.wav").touch()
    (tmp_path / "rec" / "y z.flac").touch()
    (tmp_path / "link.ogg").symlink_to(tmp_path / "rec" / "x.wav")
    (tmp_path / "dangling.ogg").symlink_to(tmp_path / "nowhere.ogg")
    absolute = tmp_path / "rec" / "abs.wav"
    absolute.touch()
    lines = [
        "\ufeff  ./rec//x.wav \t",  # BOM, spaces, "./" and "//"
        "\u00a0rec/./sub/../y z.flac\u3000",  # no-break and ideographic space trimmed
        "",
        "   ",
        f"/{absolute}/",  # "//" at the start stays two, trailing separator goes
        "missing.wav",
        "rec",  # a folder
        "dangling.ogg",
        "link.ogg",
        "rec/x.wav",  # an exact repeat stays
    ]
    listing = tmp_path / "-list.txt"  # a name with a leading dash is still the file
    listing.write_bytes("\r\n".join(lines[:3]).encode() + b"\r" + "\n".join(lines[3:]).encode())

    proc = run_bn24(["in", "--file_list", "-list.txt"], tmp_path, fake_env())

    assert proc.returncode == 0, proc.stderr
    assert console_lines(proc) == [
        "Not found, skipped: missing.wav",
        "Not found, skipped: rec",
        "Not found, skipped: dangling.ogg",
    ]
    report = report_of(proc)
    assert report["files"] == ["rec/x.wav", "rec/y z.flac", f"//{str(absolute)[1:]}", "link.ogg", "rec/x.wav"]
    assert report["fresh_list"]


def test_empty_list_still_starts_the_analyser_with_no_files(tmp_path):
    (tmp_path / "list.txt").write_text("missing.wav\n\n")
    proc = run_bn24(["in", "--file_list", "list.txt"], tmp_path, fake_env())
    assert proc.returncode == 0, proc.stderr
    assert console_lines(proc) == ["Not found, skipped: missing.wav"]
    assert report_of(proc)["files"] == []


def test_only_the_first_flag_and_its_file_leave_the_argument_vector(tmp_path):
    (tmp_path / "a.txt").write_text("")
    args = ["in", "-o", "out", "--file_list", "a.txt", "--rtype", "csv", "--file_list", "a.txt", "--x=1"]
    proc = run_bn24(args, tmp_path, fake_env())
    assert proc.returncode == 0, proc.stderr
    program, *rest = report_of(proc)["argv"]
    assert os.path.basename(program) == "bn24"
    assert rest == ["in", "-o", "out", "--rtype", "csv", "--file_list", "a.txt", "--x=1"]


def test_recordings_sharing_a_base_name_all_reach_the_analyser(tmp_path):
    for name in ("a/x.wav", "b/x.flac", "c/x.y.wav"):
        (tmp_path / name).parent.mkdir(exist_ok=True)
        (tmp_path / name).touch()
    (tmp_path / "list.txt").write_text("a/x.wav\nb/x.flac\na/x.wav\nc/x.y.wav\n")
    proc = run_bn24(["in", "--file_list", "list.txt"], tmp_path, fake_env())
    assert proc.returncode == 0, proc.stderr
    assert console_lines(proc) == []
    assert report_of(proc)["files"] == ["a/x.wav", "b/x.flac", "a/x.wav", "c/x.y.wav"]


@pytest.mark.parametrize(
    "recording, rtypes, output, expected",
    [
        (
            "site1/dawn.chorus.flac",
            ["csv", "table"],
            "/out",
            [
                ("table", "/out/dawn.chorus.BirdNET.selection.table.txt"),
                ("csv", "/out/dawn.chorus.BirdNET.results.csv"),
            ],
        ),
        (
            "noext",
            ["kaleidoscope", "audacity", "csv", "table"],
            "out/",
            [
                ("table", "out/noext.BirdNET.selection.table.txt"),
                ("audacity", "out/noext.BirdNET.results.txt"),
                ("kaleidoscope", "out/noext.BirdNET.results.kaleidoscope.csv"),
                ("csv", "out/noext.BirdNET.results.csv"),
            ],
        ),
        ("d/.wav", ["audacity"], "", [("audacity", ".BirdNET.results.txt")]),
        ("d/x.WAV", ["r", "json"], "/out", []),
    ],
)
def test_result_names_follow_the_base_name(tmp_path, recording, rtypes, output, expected):
    (tmp_path / recording).parent.mkdir(parents=True, exist_ok=True)
    (tmp_path / recording).touch()
    (tmp_path / "list.txt").write_text(recording)
    args = ["in", "--rtype", *rtypes, "--file_list", "list.txt"] + (["-o", output] if output else [])
    proc = run_bn24(args, tmp_path, fake_env())
    assert proc.returncode == 0, proc.stderr
    (worker,) = report_of(proc)["workers"]
    assert list(worker["names"].items()) == expected


@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
def test_pool_workers_name_results_by_base_name(tmp_path, method):
    for name in ("a/one.wav", "b/two.wav"):
        (tmp_path / name).parent.mkdir(exist_ok=True)
        (tmp_path / name).touch()
    (tmp_path / "list.txt").write_text("a/one.wav\nb/two.wav\n")
    log = tmp_path / "fresh_pythons.log"
    env = fake_env(KORVEL_TEST_START_METHOD=method, KORVEL_TEST_START_LOG=log)

    proc = run_bn24(["in", "-o", "out", "--rtype", "csv", "--threads", "2", "--file_list", "list.txt"], tmp_path, env)

    assert proc.returncode == 0, proc.stderr
    report = report_of(proc)
    assert [w["names"] for w in report["workers"]] == [
        {"csv": "out/one.BirdNET.results.csv"},
        {"csv": "out/two.BirdNET.results.csv"},
    ]
    assert all(w["pid"] != report["pid"] for w in report["workers"])
    fresh = log.read_text().splitlines() if log.exists() else []
    if method == "fork":
        assert fresh == []
    else:
        # Workers were new interpreters, started from a real Python, not bn24.
        assert fresh and all(line.split(" ", 1)[1] == SYSTEM_PYTHON for line in fresh)
        assert {w["executable"] for w in report["workers"]} == {SYSTEM_PYTHON}


@pytest.mark.parametrize(
    "outcome, status, stderr_end",
    [
        ("", 0, ""),
        ("return:0", 0, ""),
        ("return:7", 7, ""),
        ("return:not a number", 1, "not a number\n"),
        ("exit:", 0, ""),
        ("exit:3", 3, ""),
        ("exit:stopped early", 1, "stopped early\n"),
        ("raise", 1, "RuntimeError: fake analyser failed\n"),
    ],
)
def test_exit_status_follows_the_analyser(tmp_path, outcome, status, stderr_end):
    (tmp_path / "list.txt").write_text("")
    proc = run_bn24(["in", "--file_list", "list.txt"], tmp_path, fake_env(FAKE_OUTCOME=outcome))
    assert proc.returncode == status
    assert proc.stderr.endswith(stderr_end)
    if outcome == "raise":
        assert proc.stderr.startswith("Traceback (most recent call last):\n")
        assert 'cli.py", line' in proc.stderr


@pytest.mark.parametrize(
    "content, why",
    [
        (None, "No such file or directory"),
        ("folder", "Is a directory"),
        (b"good.wav\n\xff\xfe.wav\n", "not valid UTF-8"),
    ],
)
def test_unreadable_list_fails_before_the_analyser(tmp_path, content, why):
    listing = tmp_path / "list.txt"
    if content == "folder":
        listing.mkdir()
    elif content is not None:
        listing.write_bytes(content)
    proc = run_bn24(["in", "--file_list", "list.txt"], tmp_path, fake_env())
    assert proc.returncode == 1
    assert "FAKE" not in proc.stdout
    assert "list.txt" in proc.stderr and why in proc.stderr


def test_loading_fails_without_the_analyser_package(tmp_path):
    proc = run_bn24(["in", "--file_list", "list.txt"], tmp_path, base_env())
    assert proc.returncode == 1
    assert proc.stderr.rstrip().endswith("ModuleNotFoundError: No module named 'birdnet_analyzer'")
