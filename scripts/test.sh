#!/usr/bin/env bash
# Builds and runs the whole suite (unit and end-to-end) in one preset.
#   scripts/test.sh [PRESET] [CTEST OPTIONS...]
# PRESET: "default" (the default), "asan", "tsan", "clang" (clang 14 with
# address+undefined sanitizers), a handset or ARM preset, or "system" (the
# phone on the emulated ARM board; see README).
# Further words go to ctest, e.g. `-L e2e` or `-LE pc` (select by label).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
shift || true
scripts/setup.sh "$preset"

# How many tests run side by side, from the core count. Most tests spend
# their time waiting (for a reply, a two-second broadcast, a poll): pinned
# to two cores the native suite keeps them less than half busy at eight per
# core, a sanitized one about two thirds at six, an emulated one (every
# process translated by qemu) about half at four. The harness scales its
# own waits by the build they run in, never with this number.
cores=$(nproc)
case $preset in
  # Each test of the emulated board keeps a core busy while it boots, and
  # its timing checks want the board's processor when they measure.
  system) per_core=1 ;;
  arm|arm-android) per_core=4 ;;
  asan|tsan|clang|android) per_core=6 ;;
  *) per_core=8 ;;
esac
jobs=$(( cores * per_core ))
# On a large machine the count is bounded by memory (a sanitized test with
# its phone takes a few hundred MiB) and by what still shortens the run:
# past 48 the longest tests alone set its length.
mem_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
by_memory=$(( ${mem_kib:-0} / (400 * 1024) ))
(( jobs <= by_memory )) || jobs=$by_memory
(( jobs <= 48 )) || jobs=48
(( jobs >= 8 )) || [[ $preset == system ]] || jobs=8
echo "test.sh: $preset, $jobs tests side by side on $cores cores"
ctest --preset "$preset" -j "$jobs" "$@"
