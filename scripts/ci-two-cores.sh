#!/usr/bin/env bash
# Runs the whole CI (.ci/run) pinned to two cores, as the smallest machine CI
# may get, and prints each step's time (the table .ci/run ends with).
#   scripts/ci-two-cores.sh [--hog] [CORES]
# CORES: a taskset core list (default "0,1"). --hog also keeps those cores
# busy with a spinning process of the same priority for the whole run, as a
# loaded machine would. The whole log goes to build/ci-two-cores.log.
set -euo pipefail
cd "$(dirname "$0")/.."
hog=0
if [[ ${1:-} == --hog ]]; then hog=1; shift; fi
cpus="${1:-0,1}"
mkdir -p build
log=build/ci-two-cores.log
source scripts/cpu-hog.sh
if ((hog)); then start_hog "$cpus"; fi
echo "ci-two-cores: .ci/run on cores $cpus$( ((hog)) && echo ', with a CPU hog on them'); log in $log"
rc=0
CI="${CI:-true}" taskset -c "$cpus" bash .ci/run >"$log" 2>&1 || rc=$?
sed -n '/^== step times/,$p' "$log"
exit "$rc"
