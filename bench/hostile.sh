#!/usr/bin/env bash
# varn-pc against every hostile phone: builds the release preset's
# varn-hostile-bench (and what it runs), runs every sub-command against every
# hostile mode of the fault phone, each in a fresh simulated phone, and
# writes wall time, peak RSS and the longest stderr line of each run to
# build-release/bench/hostile.{md,json}. Exit 1 when a run missed a goal
# (--timeout plus the closing of a sync, 32 MiB, 400-byte stderr lines,
# nothing a terminal acts on).
#   bench/hostile.sh [--mode M,...] [--command C,...] [--show]
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >/dev/null
cmake --build --preset release --target varn-hostile-bench -j "$(( $(nproc) < 6 ? $(nproc) : 6 ))" >/dev/null

out=build-release/bench
mkdir -p "$out"
build-release/bin/varn-hostile-bench "$@" --md "$out/hostile.md" --json "$out/hostile.json"
