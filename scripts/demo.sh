#!/usr/bin/env bash
# The main job: builds everything, makes a fresh phone root, starts varnd in
# it beside a data-router peer and shows a few requests and their replies.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh default >/dev/null
BIN="$PWD/build/bin"

root="$(mktemp -d /tmp/varn-demo.XXXXXX)"
daemon_pid=""
cleanup() {
  [[ -n "$daemon_pid" ]] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
chmod 755 "$root"
mkdir -p "$root"/{data/data/com.qel.android.Varn,system/bin,proc,sys,sdcard}
ln -s /bin/sh "$root/system/bin/sh"
printf 'sys.boot_completed=1\nro.product.model=QRT-A100\n' > "$root/properties"
[[ $(id -u) -eq 0 ]] && chown 1000:1000 "$root/data/data/com.qel.android.Varn"

( cd "$root" && VARN_ROOT="$root" PATH="$root/system/bin:$PATH" exec "$BIN/varnd" 2>"$root/varnd.log" ) &
daemon_pid=$!
"$BIN/varn-drpeer" "$root" 'AT+PASSWORDINPUT\r' 'AT*UNMOUNT*UMS\r' 'HELLO\r\n' 'at+devconinf'
echo "dev.varnsupport=$(VARN_ROOT="$root" "$BIN/getprop" dev.varnsupport)"
echo "--- varnd log (last lines)"
tail -n 12 "$root/varnd.log"
