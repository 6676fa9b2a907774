"""A one-node Slurm cluster for tests: munged, slurmctld and slurmd run as
root from Debian's munge and slurm-wlm, with every file under one folder and
ports of their own, so nothing of the machine's own set-up is touched.

  with SlurmNode(folder) as node:
    subprocess.run(["sbatch", ...], env=node.env)

The daemons run in the foreground as children of the test and are stopped by
their process ids when the block ends, whatever happened inside it.
"""

from __future__ import annotations

import os
import pathlib
import shutil
import signal
import socket
import subprocess
import time

DAEMONS = ("munged", "slurmctld", "slurmd")
CLIENTS = ("sbatch", "squeue", "scancel", "sinfo")


class SlurmNotStarted(RuntimeError):
  pass


def free_ports(n: int) -> list[int]:
  sockets = [socket.socket() for _ in range(n)]
  try:
    for s in sockets:
      s.bind(("127.0.0.1", 0))
    return [s.getsockname()[1] for s in sockets]
  finally:
    for s in sockets:
      s.close()


def memory_mb() -> int:
  for line in pathlib.Path("/proc/meminfo").read_text().splitlines():
    if line.startswith("MemTotal:"):
      return int(line.split()[1]) // 1024
  raise SlurmNotStarted("cannot read the machine's memory from /proc/meminfo")


def find_program(name: str) -> str:
  for folder in (None, "/usr/sbin", "/sbin"):
    found = shutil.which(name, path=folder)
    if found:
      return found
  raise SlurmNotStarted(
    f"{name} is not installed (Debian packages munge and slurm-wlm; scripts/setup.sh installs them)"
  )


class SlurmNode:
  def __init__(self, folder: pathlib.Path) -> None:
    self.folder = folder
    self.host = socket.gethostname().split(".")[0]
    self.processes: list[subprocess.Popen] = []
    self.jobs: list[str] = []  # cancelled before the daemons stop
    self.env = dict(os.environ, SLURM_CONF=str(folder / "slurm.conf"))

  def __enter__(self) -> "SlurmNode":
    try:
      self.start()
    except BaseException:
      self.stop()
      raise
    return self

  def __exit__(self, *exc: object) -> None:
    self.stop()

  def start(self) -> None:
    if os.geteuid() != 0:
      raise SlurmNotStarted("the Slurm daemons of this test must be started as root")
    programs = {name: find_program(name) for name in DAEMONS + CLIENTS}
    f = self.folder
    for sub in ("munge", "state", "spool", "log"):
      (f / sub).mkdir(parents=True)
    (f / "munge").chmod(0o711)
    key = f / "munge" / "munge.key"
    key.write_bytes(os.urandom(1024))
    key.chmod(0o400)
    ctld_port, d_port = free_ports(2)
    cpus = os.cpu_count() or 1
    (f / "slurm.conf").write_text(
      "\n".join(
        [
          "ClusterName=korveltest",
          f"SlurmctldHost={self.host}(127.0.0.1)",
          f"SlurmctldPort={ctld_port}",
          f"SlurmdPort={d_port}",
          "AuthType=auth/munge",
          f"AuthInfo=socket={f / 'munge' / 'munge.socket'}",
          "CredType=cred/munge",
          "SlurmUser=root",
          "SlurmdUser=root",
          f"StateSaveLocation={f / 'state'}",
          f"SlurmdSpoolDir={f / 'spool'}",
          f"SlurmctldPidFile={f / 'slurmctld.pid'}",
          f"SlurmdPidFile={f / 'slurmd.pid'}",
          f"SlurmctldLogFile={f / 'log' / 'slurmctld.log'}",
          f"SlurmdLogFile={f / 'log' / 'slurmd.log'}",
          "ProctrackType=proctrack/linuxproc",
          "TaskPlugin=task/none",
          "SelectType=select/cons_tres",
          "SelectTypeParameters=CR_CPU",
          "SchedulerType=sched/builtin",
          "ReturnToService=2",
          "MpiDefault=none",
          "JobCompType=jobcomp/none",
          "AccountingStorageType=accounting_storage/none",
          "JobAcctGatherType=jobacct_gather/none",
          f"NodeName={self.host} NodeAddr=127.0.0.1 CPUs={cpus} RealMemory={memory_mb()} State=UNKNOWN",
          f"PartitionName=test Nodes={self.host} Default=YES MaxTime=INFINITE State=UP",
          "",
        ]
      )
    )
    self.spawn(
      programs["munged"],
      "--foreground",
      "--force",
      f"--socket={f / 'munge' / 'munge.socket'}",
      f"--key-file={key}",
      f"--pid-file={f / 'munge' / 'munged.pid'}",
      f"--seed-file={f / 'munge' / 'munged.seed'}",
      f"--log-file={f / 'log' / 'munged.log'}",
    )
    self.wait_for(lambda: (f / "munge" / "munge.socket").exists(), "munged")
    self.spawn(programs["slurmctld"], "-D", "-f", str(f / "slurm.conf"))
    self.spawn(programs["slurmd"], "-D", "-f", str(f / "slurm.conf"))
    self.wait_for(self.node_is_idle, "slurmctld and slurmd")

  def spawn(self, *argv: str) -> None:
    name = pathlib.Path(argv[0]).name
    log = open(self.folder / "log" / f"{name}.out", "wb")
    with log:
      self.processes.append(
        subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, env=self.env, stdin=subprocess.DEVNULL)
      )

  def node_is_idle(self) -> bool:
    done = subprocess.run(["sinfo", "-h", "-o", "%t"], env=self.env, capture_output=True, text=True)
    return done.returncode == 0 and done.stdout.strip() == "idle"

  def wait_for(self, ready, what: str, seconds: float = 30) -> None:
    end = time.monotonic() + seconds
    while time.monotonic() < end:
      for p in self.processes:
        if p.poll() is not None:
          raise SlurmNotStarted(
            f"{pathlib.Path(p.args[0]).name} ended with status {p.returncode} while starting\n" + self.logs()
          )
      if ready():
        return
      time.sleep(0.2)
    raise SlurmNotStarted(f"{what} not ready after {seconds:.0f} s\n" + self.logs())

  def logs(self) -> str:
    parts = []
    for log in sorted((self.folder / "log").glob("*")):
      text = log.read_text(errors="replace").splitlines()[-15:]
      parts.append(f"--- {log.name}\n" + "\n".join(text))
    return "\n".join(parts)

  def stop(self) -> None:
    if self.jobs and self.processes:
      subprocess.run(["scancel", *self.jobs], env=self.env, capture_output=True)
      end = time.monotonic() + 30
      while time.monotonic() < end and any(self.submitted_job_state(job) for job in self.jobs):
        time.sleep(0.5)
    # slurmd first, so no job step is started while the others go.
    for p in reversed(self.processes):
      if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
          p.wait(timeout=15)
        except subprocess.TimeoutExpired:
          p.kill()
          p.wait()
    self.processes.clear()

  # Jobs

  def submitted_job_state(self, job: str) -> str:
    """The states of the job's tasks that are still queued or running."""
    done = subprocess.run(
      ["squeue", "-h", "-j", job, "-t", "PD,R,CG,S,CF", "-o", "%i %t"], env=self.env, capture_output=True, text=True
    )
    return done.stdout.strip() if done.returncode == 0 else ""

  def wait_until_ended(self, job: str, seconds: float = 300) -> None:
    end = time.monotonic() + seconds
    while time.monotonic() < end:
      if not self.submitted_job_state(job):
        return
      time.sleep(0.5)
    raise AssertionError(
      f"job {job} still queued or running after {seconds:.0f} s:\n" + self.submitted_job_state(job) + "\n" + self.logs()
    )
