#!/usr/bin/env bash
# Builds and runs the whole suite (unit and end-to-end) in one preset.
#   scripts/test.sh [PRESET]     (default: "default"; also "asan", "tsan")
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
scripts/setup.sh "$preset"
ctest --preset "$preset" -j "$(( $(nproc) > 4 ? $(nproc) : 4 ))"
