#!/usr/bin/env bash
# run_emulated.sh PROGRAM ARGS...
# Runs an aarch64 program of the arm64 cross build on this x86-64 machine,
# under qemu-user, as the one process the caller started (every step execs, so
# signals and the process id reach the program).
#
# ONNX Runtime learns the CPU from /proc/cpuinfo, which qemu-user passes
# through from the host: on an x86-64 host it finds no ARM fields and crashes
# at start. So the program sees an ARM /proc/cpuinfo instead, bind-mounted
# over the real one in a mount namespace of its own; the emulated CPU is the
# one that file describes. The program loads Debian's arm64 C library and
# the other libraries from their multiarch folders, as on an ARM machine
# (qemu's -L with the cross compiler's own C library hangs at the first
# thread: its dynamic loader and Debian's libc6:arm64 differ).
# KORVEL_EMULATED_CPU picks the CPU: cortex-a76 (the
# default, as in a Raspberry Pi 5), cortex-a72 (Pi 4) or cortex-a53 (Pi 3).
set -euo pipefail
cpu=${KORVEL_EMULATED_CPU:-cortex-a76}
# CPU part (of implementer 0x41, Arm) and the features Linux lists for it.
case "$cpu" in
  cortex-a53) part=0xd03 features="fp asimd evtstrm aes pmull sha1 sha2 crc32 cpuid" ;;
  cortex-a72) part=0xd08 features="fp asimd evtstrm aes pmull sha1 sha2 crc32 cpuid" ;;
  cortex-a76)
    part=0xd0b
    features="fp asimd evtstrm aes pmull sha1 sha2 crc32 atomics fphp asimdhp cpuid asimdrdm lrcpc dcpop asimddp"
    ;;
  *) echo "run_emulated.sh: KORVEL_EMULATED_CPU must be cortex-a53, cortex-a72 or cortex-a76, not '$cpu'" >&2; exit 2 ;;
esac

# One entry per CPU the host has, as ARM Linux writes them.
cpuinfo=$(mktemp "${TMPDIR:-/tmp}/cpuinfo.XXXXXX")
for cpu_dir in /sys/devices/system/cpu/cpu[0-9]*; do
  printf 'processor\t: %s\nBogoMIPS\t: 108.00\nFeatures\t: %s\nCPU implementer\t: 0x41\nCPU architecture: 8\nCPU variant\t: 0x4\nCPU part\t: %s\nCPU revision\t: 1\n\n' \
    "${cpu_dir##*cpu}" "$features" "$part"
done >"$cpuinfo"

# The mount keeps the file's content after its name is removed. Root makes the
# namespace itself; another account maps itself to root in a user namespace.
unshare_args=(--mount)
((EUID == 0)) || unshare_args+=(--map-root-user)
# Tests that start further programs skip what emulation can't do (emulation.hpp).
export KORVEL_UNDER_EMULATION=$cpu
exec unshare "${unshare_args[@]}" -- sh -c '
  mount --bind "$1" /proc/cpuinfo
  mounted=$?
  rm -f "$1"
  [ "$mounted" -eq 0 ] || exit 125
  cpu=$2
  shift 2
  exec qemu-aarch64 -cpu "$cpu" "$@"' run_emulated "$cpuinfo" "$cpu" "$@"
