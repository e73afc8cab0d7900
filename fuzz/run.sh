#!/usr/bin/env bash
# Builds the fuzz targets (preset "fuzz"), replays every kept crash input, then
# fuzzes each target for a fixed time, all targets side by side.
#   fuzz/run.sh [SECONDS_PER_TARGET] [TARGET...]      (default: 45 seconds, every target)
# VARN_FUZZ_PRESET=clang takes the targets of the clang preset's build instead
# (CI: that build runs the test suite too, so the fuzzers need no build of
# their own). Work corpora and crash files go to <build>/fuzz-work/<target>/;
# the figures of the run to <build>/fuzz-summary.txt. Exit status 1 when any
# target crashed (the input is kept there: copy it to fuzz/regressions/<target>/
# once fixed).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-45}"
shift || true

preset="${VARN_FUZZ_PRESET:-fuzz}"
case $preset in
  fuzz) build="$PWD/build-fuzz" ;;
  clang) build="$PWD/build-clang" ;;
  *) echo "fuzz/run.sh: VARN_FUZZ_PRESET must be fuzz or clang, not '$preset'" >&2; exit 2 ;;
esac
scripts/setup.sh "$preset" >/dev/null
bin="$build/bin"
work="$build/fuzz-work"
mkdir -p "$work"
# The phone roots of the targets go to a memory file system when there is one:
# every input writes and renames a few files, which a disk makes slow.
scratch="$work"
if [[ -d /dev/shm && -w /dev/shm ]]; then scratch="$(mktemp -d /dev/shm/varn-fuzz.XXXXXX)"; fi
trap 'if [[ "$scratch" == /dev/shm/* ]]; then rm -rf "$scratch"; fi' EXIT

targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in fuzz/*_fuzzer.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

status=0
echo "== fuzz: replaying kept crash inputs"
for t in "${targets[@]}"; do
  reg="fuzz/regressions/$t"
  [[ -d "$reg" ]] || continue
  mapfile -t inputs < <(find "$reg" -type f | sort)
  ((${#inputs[@]})) || continue
  mkdir -p "$work/$t" "$scratch/$t"
  if ! TMPDIR="$scratch/$t" "$bin/$t" -close_fd_mask=2 "${inputs[@]}" >"$work/$t/regressions.log" 2>&1; then
    echo "   $t: a kept crash input fails again (see $work/$t/regressions.log)"
    status=1
  else
    echo "   $t: ${#inputs[@]} inputs pass"
  fi
done

echo "== fuzz: ${seconds}s per target: ${targets[*]}"
pids=()
for t in "${targets[@]}"; do
  dir="$work/$t"
  mkdir -p "$dir/corpus" "$scratch/$t"
  rm -f "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-*
  seeds=("fuzz/corpus/$t")
  [[ -d "fuzz/regressions/$t" ]] && seeds+=("fuzz/regressions/$t")
  dict=()
  [[ -f "fuzz/dict/$t.dict" ]] && dict=("-dict=fuzz/dict/$t.dict")
  (
    TMPDIR="$scratch/$t" "$bin/$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -close_fd_mask=2 \
      -print_final_stats=1 -artifact_prefix="$dir/" "${dict[@]}" "$dir/corpus" "${seeds[@]}" >"$dir/fuzz.log" 2>&1
  ) &
  pids+=($!)
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || true
done

summary="$build/fuzz-summary.txt"
{
  printf '%-26s %12s %8s %9s %6s %8s\n' target executions seconds exec/s cov crashes
  for t in "${targets[@]}"; do
    log="$work/$t/fuzz.log"
    runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$' | tail -1 || true)
    secs=$(grep -o 'Done [0-9]* runs in [0-9]* second' "$log" | grep -o 'in [0-9]*' | grep -o '[0-9]*' | tail -1 || true)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || true)
    crashes=$(find "$work/$t" -maxdepth 1 \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
    runs=${runs:-0}; secs=${secs:-$seconds}; cov=${cov:-0}
    printf '%-26s %12s %8s %9s %6s %8s\n' "$t" "$runs" "$secs" "$((runs / (secs > 0 ? secs : 1)))" "$cov" "$crashes"
  done
} | tee "$summary"

for t in "${targets[@]}"; do
  for f in "$work/$t"/crash-* "$work/$t"/leak-* "$work/$t"/timeout-* "$work/$t"/oom-*; do
    [[ -e "$f" ]] || continue
    echo "!! $t: $f"
    grep -m1 -E 'ERROR: |varn fuzz check failed' "$work/$t/fuzz.log" || true
    status=1
  done
done
exit $status
