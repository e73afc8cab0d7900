#!/usr/bin/env bash
# How long `varn-pc devices` takes however many phones are listed: N
# simulated phones (8 by default), one of them locked (its report takes the
# longest), listed five times; the median and the slowest run are printed.
#   bench/devices.sh [BIN_DIR] [--phones N]
# BIN_DIR defaults to build-release/bin, else build/bin. Nothing is asserted.
set -euo pipefail
cd "$(dirname "$0")/.."

bin=build-release/bin
[[ -x $bin/varn-pc ]] || bin=build/bin
phones=8
while (($#)); do
  case $1 in
    --phones) phones=$2; shift 2 ;;
    *) bin=$1; shift ;;
  esac
done

work=$(mktemp -d /tmp/varn-devices.XXXXXX)
chmod 755 "$work"  # started as root, the phones' programs run as the system user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/cfg
mkdir -m 700 "$work/run"

for i in $(seq "$phones"); do
  "$bin/varn-sim" --root "$work/p$i" --quiet >"$work/sim$i.out" 2>&1 &
  pids+=($!)
done
for i in $(seq "$phones"); do
  for _ in $(seq 300); do [[ -e $work/p$i/sim.device ]] && break; sleep 0.1; done
  [[ -e $work/p$i/sim.device ]] || { echo "phone $i did not start:"; cat "$work/sim$i.out"; exit 1; }
done
"$bin/varn-sim" ctl "$work/p1" lock locked >/dev/null

times=()
for _ in 1 2 3 4 5; do
  start=$(date +%s%N)
  listed=$("$bin/varn-pc" devices --simulated | wc -l)
  times+=($(( ($(date +%s%N) - start) / 1000000 )))
  [[ $listed -eq $phones ]] || echo "listed $listed of $phones phones"
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
echo "devices, $phones phones: median ${sorted[2]} ms, slowest ${sorted[4]} ms (runs: ${times[*]} ms)"
