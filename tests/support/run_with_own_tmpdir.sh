#!/usr/bin/env bash
# run_with_own_tmpdir.sh ROOT COMMAND...
# Runs COMMAND with TMPDIR set to a fresh folder under ROOT and removes that
# folder afterwards, whatever the command left in it. The command gets SIGKILL
# if this script is killed (a test's timeout), so no test outlives its runner.
set -u
root=$1
shift
mkdir -p "$root" || exit 1
dir=$(mktemp -d "$root/XXXXXX") || exit 1
# Open to every account as /tmp is: some tests run a child as "nobody".
chmod 1777 "$dir"
TMPDIR=$dir setpriv --pdeathsig KILL -- "$@"
status=$?
rm -rf "$dir"
exit "$status"
