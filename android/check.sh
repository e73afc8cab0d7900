#!/usr/bin/env bash
# Checks the platform tree's files with Debian's tools (blueprint-tools,
# checkpolicy, selinux-utils, m4): Android.bp parses and is in bpfmt's
# layout, and every source pattern it names matches files here; the policy
# module builds and its contexts files are valid (sepolicy/check.sh); and,
# when the platform's own policy is at hand (../shared/platform-sepolicy
# beside the project, or the folder VARN_PLATFORM_SEPOLICY names), the
# module is built into it for both relay variants and the neverallow rules
# it breaks must be exactly those the README's integrator section lists.
set -euo pipefail
cd "$(dirname "$0")"
project=$(cd .. && pwd)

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

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sepolicy/check.sh "$work/stub"

platform=${VARN_PLATFORM_SEPOLICY:-$project/../shared/platform-sepolicy}
policy_check=$platform/../tools/platform-policy-check
if [[ ! -d $platform || ! -x $policy_check ]]; then
  echo "platform policy: not checked, $platform (with ../tools/platform-policy-check) is not there"
  exit 0
fi
# The README's rows "| `FILE:LINE` | `allow ...;` | BUILDS | ... |", BUILDS
# "both" or "default", against platform-policy-check's report lines.
documented() {  # BUILD
  sed -n 's/^| `\([a-z]*\/[a-z_]*\.te:[0-9]*\)` | `\(allow [^`]*\)` | \([a-z]*\) |.*/\3 \1 \2/p' "$project/README.md" |
    awk -v build="$1" '$1 == "both" || $1 == build { $1 = ""; sub(/^ /, ""); print }' | sort
}
status=0
for build in default init-socket; do
  modules=(sepolicy/varnd.te sepolicy/varnd_relay.te)
  [[ $build == init-socket ]] && modules=(sepolicy/varnd.te sepolicy/init_socket/varnd_relay.te)
  rc=0
  "$policy_check" "${modules[@]}" > "$work/$build.out" 2>&1 || rc=$?
  if ((rc > 1)) || grep -v '^libsepol\.\(report_failure\|check_assertions\)\|^platform-policy-check: ' "$work/$build.out" | grep -q .; then
    echo "platform policy ($build build): the check failed:"; cat "$work/$build.out"; exit 1
  fi
  sed -n 's/^libsepol\.report_failure: neverallow on line \([0-9]*\) of \([^ ]*\) (or line [0-9]* of policy\.conf) violated by \(allow .*\)$/\2:\1 \3/p' \
    "$work/$build.out" | sort > "$work/$build.found"
  documented "$build" > "$work/$build.documented"
  if cmp -s "$work/$build.found" "$work/$build.documented"; then
    echo "platform policy ($build build, ${modules[*]}): $(wc -l < "$work/$build.found") neverallow rule(s) broken," \
         "each listed in the README"
  else
    echo "platform policy ($build build): the rules broken (+) differ from the README's list (-):"
    diff "$work/$build.documented" "$work/$build.found" | grep '^[<>]' | sed 's/^</-/; s/^>/+/'
    status=1
  fi
done
exit $status
