#!/usr/bin/env bash
# The main job: builds everything, starts the simulated phone (varn-sim) in a
# fresh phone root and drives the whole protocol from the PC side with
# varn-pc: device report, battery, storage, service information, profile
# catalogue and a profile pull, pairing, authentication and an OBEX sync that
# pushes and pulls a file. Prints each step and its result, stops the phone,
# and exits 0 when every step succeeded. Everything it makes lives in one
# temporary folder, removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh default >/dev/null
BIN="$PWD/build/bin"

work="$(mktemp -d /tmp/varn-demo.XXXXXX)"
chmod 755 "$work"
root="$work/phone"
export XDG_CONFIG_HOME="$work/config"   # varn-pc keeps its pairing key here, not in the user's folder
sim_pid=""
cleanup() {
  if [[ -n "$sim_pid" ]] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== starting the simulated phone"
"$BIN/varn-sim" --root "$root" >"$work/varn-sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
  [[ -s "$root/sim.device" ]] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ ! -s "$root/sim.device" ]]; then
  echo "varn-sim did not start:"; cat "$work/varn-sim.out"; exit 1
fi
sed 's/^/   /' "$work/varn-sim.out"
device="$(cat "$root/sim.device")"
"$BIN/varn-sim" ctl "$root" lock unlocked >/dev/null   # the owner unlocks the phone: pairing may go on

failed=0
step() {
  local title="$1"; shift
  echo
  echo "== $title: varn-pc $*"
  local rc
  set +e
  (cd "$work" && "$BIN/varn-pc" --device "$device" "$@") 2>&1 | sed 's/^/   /'
  rc=${PIPESTATUS[0]}
  set -e
  if [[ $rc -eq 0 ]]; then echo "-> ok"; else echo "-> FAILED (exit $rc)"; failed=$((failed + 1)); fi
}

printf 'Notes written on the PC at %s\n' "$(date -u +%FT%TZ)" >"$work/notes.txt"

step "device report" info
step "battery" battery
step "storage" storage
step "service information" service
step "profile catalogue" profiles
step "profile pull" pull Device
step "pairing" pair
step "authentication" auth
step "OBEX sync (push notes.txt, pull it back)" sync --put notes.txt --get notes.txt -o notes.back.txt

if [[ -f "$work/notes.back.txt" ]] && cmp -s "$work/notes.txt" "$work/notes.back.txt"; then
  echo "-> the file pulled back equals the one pushed"
else
  echo "-> the file pulled back differs from the one pushed (or is missing)"; failed=$((failed + 1))
fi

echo
echo "== stopping the simulated phone"
kill -TERM "$sim_pid"
wait "$sim_pid" || true
sim_pid=""
echo "-> stopped"
echo
if ((failed)); then
  echo "demo: $failed step(s) failed"
  exit 1
fi
echo "demo: every step succeeded"
