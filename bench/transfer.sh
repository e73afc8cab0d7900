#!/usr/bin/env bash
# The PC side's transfer figures, over a simulated phone's link:
#   - peak RSS of varn-pc for a put and a get of a large file (1 GiB by
#     default), and of the phone's OBEX server (lqrduxel) over both;
#   - the throughput of a put of 200 MiB over the pseudo-terminal and over TCP,
#     beside the daemon's raw relay throughput (varn-bench --only relay: the
#     same relay fed by pumps, no OBEX), as the ceiling a client can reach.
#   bench/transfer.sh [BIN_DIR] [--big MIB] [--put MIB]
# BIN_DIR defaults to build-release/bin (bench/run.sh builds it), else build/bin.
# Figures are printed, one a line; nothing is asserted.
set -euo pipefail
cd "$(dirname "$0")/.."

bin=build-release/bin
[[ -x $bin/varn-pc ]] || bin=build/bin
big=1024
put=200
while (($#)); do
  case $1 in
    --big) big=$2; shift 2 ;;
    --put) put=$2; shift 2 ;;
    *) bin=$1; shift ;;
  esac
done

work=$(mktemp -d /tmp/varn-transfer.XXXXXX)
# Started as root the phone runs its programs as the system user, which must reach the root.
chmod 755 "$work"
sim=
cleanup() {
  [[ -n $sim ]] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/cfg
mkdir -m 700 "$work/run"

"$bin/varn-sim" --root "$work/p" --tcp 0 --quiet >"$work/sim.out" 2>&1 &
sim=$!
for _ in $(seq 150); do [[ -s $work/p/sim.tcp ]] && break; sleep 0.1; done
[[ -s $work/p/sim.tcp ]] || { cat "$work/sim.out" >&2; exit 1; }
tcp=:$(cat "$work/p/sim.tcp")
pc=("$bin/varn-pc" --sim "$work/p" --timeout 3600)
server_hwm() {
  local pid
  pid=$("$bin/varn-sim" ctl "$work/p" status | sed -n 's/.*lqrduxel=\([0-9-]*\).*/\1/p')
  awk '/VmHWM/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo "?"
}
rss() {
  /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; return 1; }
  cat "$work/rss"
}
seconds() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; return 1; }
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc
}

echo "bench: binaries in $bin"
"${pc[@]}" battery >/dev/null
truncate -s "${big}M" "$work/big.bin"
echo "varn-pc peak RSS, put of $big MiB:  $(rss "${pc[@]}" sync --put "$work/big.bin") KiB"
echo "varn-pc peak RSS, get of $big MiB:  $(rss "${pc[@]}" sync --get big.bin -o /dev/null) KiB"
echo "lqrduxel peak RSS over both:         $(server_hwm) KiB"
"${pc[@]}" sync --delete big.bin >/dev/null 2>&1
rm -f "$work/big.bin"

head -c "$((put << 20))" /dev/urandom >"$work/put.bin"
# What a session costs without a body: the switch, Connect, a listing,
# Disconnect and the phone's close-down (its two broadcasts).
empty=$(seconds "${pc[@]}" sync --list)
echo "a session without a body (sync --list): $empty s"
for via in pty tcp; do
  if [[ $via == tcp ]]; then
    s=$(seconds "$bin/varn-pc" --tcp "$tcp" --timeout 3600 sync --put "$work/put.bin")
  else
    s=$(seconds "${pc[@]}" sync --put "$work/put.bin")
  fi
  # The command's whole time: the switch to the server (0.5 s) and the
  # phone's close-down after Disconnect are in it.
  echo "put of $put MiB over $via: $s s, $(echo "scale=1; $put / $s" | bc) MiB/s for the whole command," \
    "$(echo "scale=1; $put / ($s - $empty)" | bc) MiB/s for the body"
done
if [[ -x $bin/varn-bench ]]; then
  echo "raw relay (varn-bench --only relay, no OBEX):"
  "$bin/varn-bench" --only relay --runs 3 2>/dev/null | sed -n '/Relay throughput/,/^$/p' | grep '^|' || true
fi
