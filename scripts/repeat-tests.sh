#!/usr/bin/env bash
# Runs a suite again and again pinned to a few cores, optionally with those
# cores kept busy, and counts the runs that failed and the tests that failed
# in them: how a flaky test is found, and how its fix is shown.
#   scripts/repeat-tests.sh [--hog] [--cores LIST] RUNS [PRESET] [CTEST OPTIONS...]
# LIST: a taskset core list (default "0,1"). --hog keeps those cores busy with
# a spinning process of the same priority for the whole series. Each run is
# `scripts/test.sh PRESET ...` under taskset; its log and time go to
# build/repeat-tests/.
set -euo pipefail
cd "$(dirname "$0")/.."
hog=0
cpus=0,1
while (($#)); do
  case $1 in
    --hog) hog=1; shift ;;
    --cores) cpus=$2; shift 2 ;;
    -h|--help) sed -n '2,9s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) break ;;
  esac
done
runs=${1:?usage: scripts/repeat-tests.sh [--hog] [--cores LIST] RUNS [PRESET] [CTEST OPTIONS...]}
shift
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "repeat-tests: RUNS must be a positive number, not '$runs'" >&2; exit 2; }

out=build/repeat-tests/$(date +%Y%m%d-%H%M%S)-$$
mkdir -p "$out"
source scripts/cpu-hog.sh
if ((hog)); then start_hog "$cpus"; fi

echo "repeat-tests: $runs runs of scripts/test.sh $* on cores $cpus$( ((hog)) && echo ', with a CPU hog on them'); logs in $out"
failed=0
for ((i = 1; i <= runs; i++)); do
  start=$SECONDS
  rc=0
  taskset -c "$cpus" bash scripts/test.sh "$@" >"$out/run-$i.log" 2>&1 || rc=$?
  secs=$((SECONDS - start))
  summary=$(grep -E 'tests passed|tests failed out of' "$out/run-$i.log" | tail -1 || true)
  printf 'run %2d: status %d, %4d s  %s\n' "$i" "$rc" "$secs" "$summary"
  if ((rc)); then
    failed=$((failed + 1))
    sed -n '/The following tests FAILED/,$p' "$out/run-$i.log" | grep -E '^\s+[0-9]+ - ' || true
  fi
done
echo "repeat-tests: $failed of $runs runs failed"
((failed == 0))
