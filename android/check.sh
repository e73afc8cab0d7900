#!/usr/bin/env bash
# Checks the platform tree's files with Debian's tools (blueprint-tools,
# checkpolicy, selinux-utils, m4): Android.bp parses and is in bpfmt's
# layout, and every source pattern it names matches files here; the policy
# module builds and its contexts files are valid (sepolicy/check.sh).
set -euo pipefail
cd "$(dirname "$0")"

unformatted=$(bpfmt -l Android.bp)
if [[ -n $unformatted ]]; then
  echo "Android.bp is not in bpfmt's layout:"; bpfmt -d Android.bp; exit 1
fi
echo "Android.bp: parses, in bpfmt's layout"
# Soong fails on a source pattern that matches nothing; so does this.
mapfile -t patterns < <(sed -n '/^    srcs: \[/,/^    \],/p' Android.bp | grep -o '"[^"]*"' | tr -d '"')
((${#patterns[@]})) || { echo "Android.bp: no srcs found"; exit 1; }
shopt -s nullglob
for p in "${patterns[@]}"; do
  files=($p)
  ((${#files[@]})) || { echo "Android.bp: $p matches no file"; exit 1; }
done
# And together they take every source of the daemon but the host backend's.
declare -A listed=()
for p in "${patterns[@]}"; do for f in $p; do listed[$f]=1; done; done
while IFS= read -r f; do
  [[ -n ${listed[$f]:-} ]] || { echo "Android.bp: $f is not built"; exit 1; }
done < <(find -L src -name '*.cpp' -not -path 'src/platform/host/*' | sort)
echo "Android.bp: ${#patterns[@]} source patterns, together every source of the android daemon"
grep -q '^service varnd /system/bin/varnd$' varnd.rc
grep -q '^/system/bin/varnd ' sepolicy/file_contexts
echo "varnd.rc and file_contexts name the same binary"

sepolicy/check.sh "$(mktemp -d)"
