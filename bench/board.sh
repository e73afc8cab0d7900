#!/usr/bin/env bash
# The emulated ARM board's boot: from starting `varn-sim --system` to the
# first request answered (varn-pc battery), RUNS times (default 5), pinned to
# the cores given (default 0,1), optionally with a CPU hog on them. Prints
# each run and the minimum, median and maximum. A figure, never an assertion.
#   bench/board.sh [--hog] [--selinux] [--cores LIST] [RUNS]
# --selinux boots the board with SELinux enforcing (the policy is built at each start).
# Needs the default and arm builds and the board's files (bash scripts/setup.sh system).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/cpu-hog.sh
hog=0 cores=0,1 runs=5 selinux=()
while (($#)); do
  case $1 in
    --hog) hog=1 ;;
    --selinux) selinux=(--selinux) ;;
    --cores) cores=$2; shift ;;
    *) runs=$1 ;;
  esac
  shift
done
((hog)) && start_hog "$cores"
times=()
for ((i = 1; i <= runs; i++)); do
  root=$(mktemp -d /tmp/varn-board-bench.XXXXXX)
  chmod 0755 "$root"
  build/bin/varn-mkphone "$root/p" >/dev/null
  start=$(date +%s.%N)
  taskset -c "$cores" build/bin/varn-sim --system "${selinux[@]}" --root "$root/p" --quiet >"$root/sim.out" 2>&1 &
  sim=$!
  # The first request answered: varn-pc waits for a phone not yet on its link.
  until [[ -s $root/p/sim.device ]]; do
    kill -0 "$sim" 2>/dev/null || { cat "$root/sim.out"; exit 1; }
    sleep 0.05
  done
  taskset -c "$cores" build/bin/varn-pc --sim "$root/p" battery >/dev/null
  end=$(date +%s.%N)
  t=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
  times+=("$t")
  printf 'run %d: %.2f s to the first answered request\n' "$i" "$t"
  kill "$sim"
  wait "$sim" || true
  rm -rf "$root"
done
printf '%s\n' "${times[@]}" | sort -n | awk -v hog="$hog" -v cores="$cores" -v selinux="${selinux:+ with SELinux enforcing}" '
  { v[NR] = $1 } END {
    printf "boot to the first answered request%s, %d runs on cores %s%s: min %.2f s, median %.2f s, max %.2f s\n",
      selinux, NR, cores, hog ? " with a CPU hog" : "", v[1], (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[NR] }'
