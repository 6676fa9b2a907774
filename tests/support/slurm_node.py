"""A Slurm cluster of several nodes on this one machine, for tests: munged,
one slurmctld and one slurmd per node, run as root from Debian's munge and
slurm-wlm. Each slurmd runs under its own node name (`slurmd -N n1`) with a
port of its own, and its spool, pid and log files are named by `%n`. Every
file is under one folder, so nothing of the machine's own set-up is touched.

  with SlurmCluster(folder, nodes=("n1", "n2")) as cluster:
    subprocess.run(["sbatch", ...], env=cluster.env)

Each node offers one CPU, so an array of one-CPU tasks runs on every node at
once. The cluster lives in a PID namespace of its own whose first process is
the shell that starts the daemons. When that shell ends, the kernel ends
every process of the cluster: the daemons, the job steps and the programs of
the jobs. It ends when the block ends, when a daemon ends, and when the test
process is killed: the test's death ends unshare, and unshare's the shell.
"""

from __future__ import annotations

import os
import pathlib
import re
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time

DAEMONS = ("munged", "slurmctld", "slurmd")
CLIENTS = ("sbatch", "squeue", "scancel", "sinfo", "scontrol")
# util-linux
LAUNCHERS = ("setpriv", "unshare")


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
    f"{name} is not installed (Debian packages munge, slurm-wlm and util-linux; scripts/setup.sh installs them)"
  )


class SlurmCluster:
  def __init__(self, folder: pathlib.Path, nodes: tuple[str, ...] = ("n1", "n2")) -> None:
    self.folder = folder
    self.nodes = nodes
    self.host = socket.gethostname().split(".")[0]
    self.cluster: subprocess.Popen | None = None  # unshare, whose child is the shell
    # munged's socket and the slurmd spool folders, which hold the job steps'
    # sockets, in a folder with a short path: a socket's path may be at most
    # 107 bytes, more than a test's folder may leave.
    self.sockets: pathlib.Path | None = None
    self.env = dict(os.environ, SLURM_CONF=str(folder / "slurm.conf"))

  def __enter__(self) -> "SlurmCluster":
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
    programs = {name: find_program(name) for name in DAEMONS + CLIENTS + LAUNCHERS}
    f = self.folder
    for sub in ("munge", "state", "log"):
      (f / sub).mkdir(parents=True)
    (f / "munge").chmod(0o711)
    key = f / "munge" / "munge.key"
    key.write_bytes(os.urandom(1024))
    key.chmod(0o400)
    self.sockets = pathlib.Path(tempfile.mkdtemp(prefix="korvel-slurm-", dir="/tmp"))
    self.sockets.chmod(0o755)
    socket_path = self.sockets / "munge.socket"
    for name in self.nodes:
      (self.sockets / "spool" / name).mkdir(parents=True)
    ctld_port, *node_ports = free_ports(1 + len(self.nodes))
    node_memory = memory_mb() // len(self.nodes)
    nodes = [
      f"NodeName={name} NodeHostname={self.host} NodeAddr=127.0.0.1 Port={port} CPUs=1 RealMemory={node_memory} "
      "State=UNKNOWN"
      for name, port in zip(self.nodes, node_ports)
    ]
    (f / "slurm.conf").write_text(
      "\n".join(
        [
          "ClusterName=korveltest",
          f"SlurmctldHost={self.host}(127.0.0.1)",
          f"SlurmctldPort={ctld_port}",
          "AuthType=auth/munge",
          f"AuthInfo=socket={socket_path}",
          "CredType=cred/munge",
          "SlurmUser=root",
          "SlurmdUser=root",
          f"StateSaveLocation={f / 'state'}",
          # %n: the node name each slurmd was started with.
          f"SlurmdSpoolDir={self.sockets / 'spool' / '%n'}",
          f"SlurmctldPidFile={f / 'slurmctld.pid'}",
          f"SlurmdPidFile={f / 'slurmd-%n.pid'}",
          f"SlurmctldLogFile={f / 'log' / 'slurmctld.log'}",
          f"SlurmdLogFile={f / 'log' / 'slurmd-%n.log'}",
          # The tests read finished array tasks' nodes from the controller.
          "MinJobAge=3600",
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
          *nodes,
          f"PartitionName=test Nodes={','.join(self.nodes)} Default=YES MaxTime=INFINITE State=UP",
          "",
        ]
      )
    )
    conf = str(f / "slurm.conf")
    munged = [
      programs["munged"],
      "--foreground",
      "--force",
      f"--socket={socket_path}",
      f"--key-file={key}",
      f"--pid-file={f / 'munge' / 'munged.pid'}",
      f"--seed-file={f / 'munge' / 'munged.seed'}",
      f"--log-file={f / 'log' / 'munged.log'}",
    ]

    def background(argv: list[str], log: str) -> str:
      return f"{shlex.join(argv)} </dev/null >{shlex.quote(str(f / 'log' / log))} 2>&1 &"

    # The first process of the namespace. It reaps the orphaned job steps as
    # any shell does; `wait -n` returns when one of its daemons ends, and
    # then the whole cluster ends with it. SIGTERM (from stop(), or from
    # unshare when the test process is killed) ends it too, and takes the
    # folder of sockets with it.
    script = [
      "set -u",
      f"sockets={shlex.quote(str(self.sockets))}",
      """trap 'rm -rf "$sockets"' EXIT""",
      "trap 'exit 0' TERM",
      background(munged, "munged.out"),
      f"until [ -S {shlex.quote(str(socket_path))} ]; do kill -0 $! 2>/dev/null || exit 1; sleep 0.1; done",
      background([programs["slurmctld"], "-D", "-f", conf], "slurmctld.out"),
      *(background([programs["slurmd"], "-D", "-N", name, "-f", conf], f"slurmd-{name}.out") for name in self.nodes),
      "wait -n",
      "exit 1",
      "",
    ]
    (f / "cluster.sh").write_text("\n".join(script))
    with open(f / "log" / "cluster.out", "wb") as log:
      # --mount-proc: a /proc of the namespace, in which Slurm finds a
      # job's processes by the ids they have there.
      unshare = [programs["unshare"], "--pid", "--fork", "--kill-child=SIGTERM", "--mount-proc"]
      self.cluster = subprocess.Popen(
        [programs["setpriv"], "--pdeathsig", "KILL", "--", *unshare, "bash", str(f / "cluster.sh")],
        stdin=subprocess.DEVNULL,
        stdout=log,
        stderr=subprocess.STDOUT,
        env=self.env,
      )
    self.wait_for(self.nodes_are_idle, "munged, slurmctld and slurmd")

  def nodes_are_idle(self) -> bool:
    done = subprocess.run(["sinfo", "-h", "-N", "-o", "%N %t"], env=self.env, capture_output=True, text=True)
    states = dict(line.split() for line in done.stdout.splitlines() if len(line.split()) == 2)
    return done.returncode == 0 and states == {name: "idle" for name in self.nodes}

  def wait_for(self, ready, what: str, seconds: float = 30) -> None:
    end = time.monotonic() + seconds
    while time.monotonic() < end:
      if self.cluster.poll() is not None:
        raise SlurmNotStarted(f"a daemon ended while the cluster was starting\n{self.logs()}")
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
    """Ends every process of the cluster, and returns once they are gone."""
    if self.cluster is not None:
      # When the namespace's first process ends, the kernel ends the rest;
      # its parent, unshare, sees it end only once every process in it is
      # gone.
      if self.cluster.poll() is None:
        try:
          os.kill(self.first_process(), signal.SIGTERM)
          self.cluster.wait(timeout=30)
        except (OSError, IndexError, ValueError, subprocess.TimeoutExpired):
          self.cluster.kill()  # --kill-child passes SIGTERM on
      self.cluster.wait()
      self.cluster = None
    if self.sockets is not None:
      shutil.rmtree(self.sockets, ignore_errors=True)
      self.sockets = None

  def pid_namespace(self) -> str:
    """The PID namespace every process of the cluster runs in, as
    /proc/PID/ns/pid names it."""
    return os.readlink(f"/proc/{self.first_process()}/ns/pid")

  def first_process(self) -> int:
    """The shell that started the daemons, as this process sees its id."""
    children = pathlib.Path(f"/proc/{self.cluster.pid}/task/{self.cluster.pid}/children")
    return int(children.read_text().split()[0])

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

  def array_task_ids(self, job: str) -> dict[str, int]:
    """The job id of each task of array `job`, to its task number."""
    tasks = {}
    for fields in self.shown_jobs(job):
      if fields.get("ArrayJobId") == job and fields.get("ArrayTaskId", "").isdigit():
        tasks[fields["JobId"]] = int(fields["ArrayTaskId"])
    return tasks

  def job_field(self, job: str, names: tuple[str, ...]) -> tuple[str, ...]:
    """Fields of one job (an array task by its own job id) as scontrol shows them."""
    for fields in self.shown_jobs(job):
      if fields.get("JobId") == job:
        return tuple(fields.get(name, "") for name in names)
    raise AssertionError(f"scontrol does not show job {job}")

  def shown_jobs(self, job: str) -> list[dict[str, str]]:
    """The fields of `job`, one record for each of its tasks if it is an array."""
    done = subprocess.run(["scontrol", "-o", "show", "job", job], env=self.env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return [dict(item.split("=", 1) for item in line.split() if "=" in item) for line in done.stdout.splitlines()]

  def tasks_by_node(self, job: str) -> dict[str, list[int]]:
    """The tasks of array `job` that each node's slurmd log says it launched."""
    of_job = self.array_task_ids(job)
    launched = {}
    for name in self.nodes:
      log = (self.folder / "log" / f"slurmd-{name}.log").read_text(errors="replace")
      ids = re.findall(r"Launching batch job (\d+) ", log)
      launched[name] = sorted(of_job[i] for i in ids if i in of_job)
    return launched
