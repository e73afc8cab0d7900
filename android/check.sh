#!/usr/bin/env bash
# Checks the platform tree's files with Debian's tools (blueprint-tools,
# checkpolicy, selinux-utils, m4): Android.bp parses and is in bpfmt's
# layout, and every source pattern it names matches files here; the policy
# module builds and its contexts files are valid (sepolicy/check.sh); and,
# when the platform's own policy is at hand (../shared/platform-sepolicy
# beside the project, or the folder VARN_PLATFORM_SEPOLICY names), the
# module is built into it for both relay variants and the neverallow rules
# it breaks must be exactly those docs/HANDSET.md lists.
set -euo pipefail
cd "$(dirname "$0")"
project=$(cd .. && pwd)

unformatted=$(bpfmt -l Android.bp)
if [[ -n $unformatted ]]; then
  echo "Android.bp is not in bpfmt's layout:"; bpfmt -d Android.bp; exit 1
fi
echo "Android.bp: parses, in bpfmt's layout"
# Soong fails on a source pattern that matches nothing; so does this. The
# patterns: every quoted string of every srcs list, on one line or several.
mapfile -t patterns < <(awk '
  /^ *srcs: \[.*\],?$/ { line = $0; while (match(line, /"[^"]*"/)) { print substr(line, RSTART + 1, RLENGTH - 2); line = substr(line, RSTART + RLENGTH) } next }
  /^ *srcs: \[$/ { inside = 1; next }
  inside && /^ *\],?$/ { inside = 0; next }
  inside { if (match($0, /"[^"]*"/)) print substr($0, RSTART + 1, RLENGTH - 2) }' Android.bp)
((${#patterns[@]})) || { echo "Android.bp: no srcs found"; exit 1; }
shopt -s nullglob
declare -A listed=()
for p in "${patterns[@]}"; do
  files=($p)
  ((${#files[@]})) || { echo "Android.bp: $p matches no file"; exit 1; }
  for f in "${files[@]}"; do listed[$f]=1; done
done
# Together they take every source of the daemon, both backends, the
# daemon's unit tests (not the PC client's, pc_*) and the fuzzers.
while IFS= read -r f; do
  [[ -n ${listed[$f]:-} ]] || { echo "Android.bp: $f is not built"; exit 1; }
done < <(find -L src tests/unit fuzz -maxdepth 3 -name '*.cpp' -not -name 'pc_*_test.cpp' | sort)
echo "Android.bp: ${#patterns[@]} source patterns, together every source of the daemon, its unit tests and fuzzers"
for rc in varnd.rc varnd_init_socket.rc; do
  grep -q '^service varnd /system_ext/bin/varnd$' $rc || { echo "$rc: not the service /system_ext/bin/varnd"; exit 1; }
done
grep -q '^/system_ext/bin/varnd ' sepolicy/file_contexts
# Every line of a service is an option of init's language, every line of an
# action one of its commands that this file uses.
for rc in varnd.rc varnd_init_socket.rc; do
  awk -v rc=$rc '
    /^[[:space:]]*(#|$)/ { next }
    /^service / { block = "service"; next }
    /^on / { block = "action"; next }
    /^[^ ]/ { print rc ": " $0 ": not a service or an action"; bad = 1; next }
    block == "service" && $1 !~ /^(capabilities|class|console|critical|disabled|enter_namespace|file|gentle_kill|group|interface|ioprio|keycodes|memcg\.[a-z_]+|namespace|oneshot|onrestart|oom_score_adjust|override|priority|reboot_on_failure|restart_period|rlimit|seclabel|setenv|shutdown|sigstop|socket|stdio_to_kmsg|task_profiles|timeout_period|updatable|user)$/ {
      print rc ": " $1 ": not an option of init services"; bad = 1 }
    block == "action" && $1 !~ /^(start|stop|restart|setprop|enable)$/ { print rc ": " $1 ": not a command used here"; bad = 1 }
    END { exit bad }' $rc
done
echo "varnd.rc, varnd_init_socket.rc: every line an option or command of init's language"
echo "varnd.rc, varnd_init_socket.rc and file_contexts name the same binary"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sepolicy/check.sh "$work/stub"

platform=${VARN_PLATFORM_SEPOLICY:-$project/../shared/platform-sepolicy}
policy_check=$platform/../tools/platform-policy-check
if [[ ! -d $platform || ! -x $policy_check ]]; then
  echo "platform policy: not checked, $platform (with ../tools/platform-policy-check) is not there"
  exit 0
fi
# docs/HANDSET.md's rows "| `FILE:LINE` | `allow ...;` | BUILDS | ... |", BUILDS
# "both" or "default", against platform-policy-check's report lines.
documented() {  # BUILD
  sed -n 's/^| `\([a-z]*\/[a-z_]*\.te:[0-9]*\)` | `\(allow [^`]*\)` | \([a-z]*\) |.*/\3 \1 \2/p' "$project/docs/HANDSET.md" |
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
         "each listed in docs/HANDSET.md"
  else
    echo "platform policy ($build build): the rules broken (+) differ from docs/HANDSET.md's list (-):"
    { diff "$work/$build.documented" "$work/$build.found" || true; } | grep '^[<>]' | sed 's/^</-/; s/^>/+/'
    status=1
  fi
done
exit $status
