"""The bn3-cluster program as built: it runs on a login node without the
libraries for inference and downloads, which only bn3 needs."""

from __future__ import annotations

import subprocess

from support import BN3_CLUSTER as CLUSTER


def test_links_no_download_or_inference_library() -> None:
  linked = subprocess.run(["ldd", str(CLUSTER)], capture_output=True, text=True, check=True).stdout
  names = [line.split()[0] for line in linked.splitlines() if line.strip()]
  for library in ("libcurl", "libcrypto", "libssl", "libonnxruntime", "libsndfile", "libfftw3"):
    assert not [n for n in names if n.startswith(library)], linked


def test_usage_error_and_help() -> None:
  bad = subprocess.run([str(CLUSTER), "plan", "--tasks", "2"], capture_output=True, text=True)
  assert (bad.returncode, bad.stdout) == (2, "")
  # The usage lines are made from the option tables; they stay as hosts know them.
  assert bad.stderr == (
    "usage: bn3-cluster plan (INPUT | --file_list F) -o OUT --tasks N\n"
    "       bn3-cluster sbatch -o OUT [--cpus_per_task N] [--time T] [--mem M] [--partition P]\n"
    "                          [--account A] [--max_running K] [--bn3 PATH] [--script FILE]\n"
    "                          [--submit] [-- BN3_OPTION ...]\n"
    "       bn3-cluster check -o OUT\n"
    "bn3-cluster: error: -o OUT is required\n"
  )
  shown = subprocess.run([str(CLUSTER), "--help"], capture_output=True, text=True)
  assert shown.returncode == 0
  assert "Splits one bn3 analysis over the tasks of a Slurm job array." in shown.stdout
