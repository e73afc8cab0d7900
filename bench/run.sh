#!/usr/bin/env bash
# Builds what the benchmarks need (release preset; the ARM daemon too when
# its cross compiler is installed), runs every benchmark and writes the
# table as Markdown and JSON to build-release/bench/results.{md,json}.
#   bench/run.sh [--short] [varn-bench options: --runs N, --mib N, --only relay,requests,footprint,startup,log]
# --short is the quick version CI runs (figures reported, not asserted).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >/dev/null
cmake --build --preset release --target varn-bench -j "$(nproc)" >/dev/null

arm=()
if command -v arm-linux-gnueabihf-g++ >/dev/null && cmake --list-presets 2>/dev/null | grep -q '"arm-release"'; then
  if cmake --preset arm-release >/dev/null && cmake --build --preset arm-release -j "$(nproc)" >/dev/null; then
    arm=(--arm-daemon build-arm-release/bin/varnd --arm-strip arm-linux-gnueabihf-strip)
  else
    echo "bench: the arm-release build failed; the ARM size is left out" >&2
  fi
fi

out=build-release/bench
mkdir -p "$out"
build-release/bin/varn-bench "$@" "${arm[@]}" --md "$out/results.md" --json "$out/results.json"
echo "bench: results in $out/results.md and $out/results.json"
