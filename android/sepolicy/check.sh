#!/usr/bin/env bash
# Checks the policy module with Debian's SELinux tools, outside the platform
# tree: varnd.te with each relay variant (varnd_relay.te, the socket on
# /data; init_socket/varnd_relay.te, the socket init hands over) is built by
# checkpolicy into a small policy made of stubs (the platform's classes, its
# types and attributes that the module names, and the few macros it uses,
# simplified) with genfs_contexts, then file_contexts, property_contexts and
# the types of seapp_contexts are validated against it. This proves the
# files well formed and every type they use declared; the rules against the
# platform's own policy and its neverallow rules are android/check.sh's
# other step (platform-policy-check).
#   android/sepolicy/check.sh [WORK_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=${1:-$(mktemp -d)}
mkdir -p "$work"

cat > "$work/macros.m4" <<'M4'
define(`r_dir_perms', `{ open getattr read search ioctl lock watch }')
define(`r_file_perms', `{ getattr open read ioctl lock map watch }')
define(`rx_file_perms', `{ getattr open read ioctl lock map execute execute_no_trans }')
define(`rw_file_perms', `{ getattr open read write ioctl lock append map }')
define(`rw_dir_perms', `{ open getattr read search ioctl lock add_name remove_name write }')
define(`create_dir_perms', `{ create reparent rename rmdir setattr open getattr read search ioctl lock add_name remove_name write }')
define(`create_file_perms', `{ create rename setattr unlink open getattr read write ioctl lock append map }')
define(`create_stream_socket_perms', `{ create bind connect getattr setattr read write getopt setopt shutdown }')
define(`init_daemon_domain', `
type_transition init $1_exec:process $1;
allow init $1_exec:file { getattr open read execute map };
allow init $1:process transition;
allow $1 $1_exec:file { entrypoint getattr open read execute map };')
define(`system_internal_prop', `type $1, property_type;')
define(`get_prop', `allow $1 $2:file { getattr open read map };')
define(`set_prop', `
allow $1 property_socket:sock_file write;
allow $1 init:unix_stream_socket connectto;
allow $1 $2:property_service set;
get_prop($1, $2)')
define(`r_dir_file', `
allow $1 $2:dir r_dir_perms;
allow $1 $2:{ file lnk_file } r_file_perms;')
define(`binder_use', `
allow $1 servicemanager:binder { call transfer };
allow $1 binder_device:chr_file rw_file_perms;')
define(`binder_call', `allow $1 $2:binder { call transfer };')
M4

stub_policy() {  # RELAY_TE
{
  cat <<'HEAD'
class security
class process
class file
class dir
class lnk_file
class sock_file
class chr_file
class fifo_file
class fd
class filesystem
class capability
class unix_stream_socket
class binder
class property_service
class service_manager
sid kernel
sid security
common file { ioctl read write create getattr setattr lock relabelfrom relabelto append map unlink link rename execute quotaon mounton audit_access open execmod watch watch_mount watch_sb watch_with_perm watch_reads }
common socket { ioctl read write create getattr setattr lock relabelfrom relabelto append map bind connect listen accept getopt setopt shutdown recvfrom sendto name_bind }
class security { compute_av }
class process { fork transition sigchld sigkill sigstop signull signal ptrace getsched setsched getsession getpgid setpgid getcap setcap share getattr setexec setfscreate noatsecure siginh setrlimit rlimitinh dyntransition setcurrent execmem execstack execheap setkeycreate setsockcreate getrlimit }
class file inherits file { execute_no_trans entrypoint }
class dir inherits file { add_name remove_name reparent search rmdir }
class lnk_file inherits file
class sock_file inherits file
class chr_file inherits file { execute_no_trans entrypoint }
class fifo_file inherits file
class fd { use }
class filesystem { mount remount unmount getattr relabelfrom relabelto associate quotamod quotaget watch }
class capability { chown dac_override dac_read_search fowner fsetid kill setgid setuid setpcap linux_immutable net_bind_service net_broadcast net_admin net_raw ipc_lock ipc_owner sys_module sys_rawio sys_chroot sys_ptrace sys_pacct sys_admin sys_boot sys_nice sys_resource sys_time sys_tty_config mknod lease audit_write audit_control setfcap }
class unix_stream_socket inherits socket { connectto }
class binder { impersonate call set_context_mgr transfer }
class property_service { set }
class service_manager { add find list }
sensitivity s0;
dominance { s0 }
category c0;
level s0:c0;
mlsconstrain file { read } (l1 eq l2);
HEAD
  # The platform's attributes and types that the module names.
  for a in domain coredomain exec_type file_type system_file_type data_file_type core_data_file_type \
           app_data_file_type mlstrustedobject coredomain_socket fs_type sysfs_type property_type; do
    echo "attribute $a;"
  done
  for t in kernel init system_server servicemanager system_app; do echo "type $t, domain;"; done
  for t in powerctl_prop serialno_prop radio_prop; do echo "type $t, property_type;"; done
  for t in system_data_root_file shell_exec system_file toolbox_exec binder_device activity_service \
           radio_core_data_file efs_file system_data_file rootfs storage_file mnt_user_file property_socket; do
    echo "type $t, file_type;"
  done
  for t in labeledfs fuse tmpfs sysfs sysfs_batteryinfo sysfs_power; do echo "type $t, fs_type;"; done
  m4 "$work/macros.m4" "$here/varnd.te" "$1"
  cat <<'TAIL'
role r;
role r types domain;
user u roles { r } level s0 range s0 - s0:c0;
sid kernel u:r:kernel:s0
sid security u:object_r:kernel:s0
TAIL
  grep -v '^[[:space:]]*\(#\|$\)' "$here/genfs_contexts"
}
}

for relay in varnd_relay.te init_socket/varnd_relay.te; do
  stub_policy "$here/$relay" > "$work/policy.conf"
  checkpolicy -M -c 30 -o "$work/policy.30" "$work/policy.conf" >/dev/null
  echo "varnd.te with $relay, genfs_contexts: build with checkpolicy" \
       "($(grep -c '^allow\|^type_transition' "$work/policy.conf") rules with the stubs)"
done
# The contexts files are the same for both variants (the relay socket's
# type has one name in both): checked against the last.
sefcontext_compile -p "$work/policy.30" -o "$work/file_contexts.bin" "$here/file_contexts"
echo "file_contexts: every path a valid regular expression, every context valid in the policy"

# property_contexts: "name context [exact TYPE]" a line; the contexts are
# checked by sefcontext_compile too, written as file contexts of the names.
awk '!/^[[:space:]]*(#|$)/ {
       if (NF != 2 && !(NF == 4 && ($3 == "exact" || $3 == "prefix") && $4 ~ /^(string|bool|int|uint|double|enum)$/)) {
         print FILENAME ":" NR ": not \"name context [exact|prefix TYPE]\"" > "/dev/stderr"; bad = 1 }
       name = $1; gsub(/\./, "\\.", name); print "^" name "$ " $2 }
     END { exit bad }' "$here/property_contexts" > "$work/property_contexts.as_files"
sefcontext_compile -p "$work/policy.30" -o "$work/property_contexts.bin" "$work/property_contexts.as_files"
echo "property_contexts: well formed, every context valid in the policy"
# seapp_contexts: every type= and domain= a type of the policy.
while read -r word; do
  grep -q "^type ${word#*=}[,;]" "$work/policy.conf" || { echo "seapp_contexts: ${word#*=} is not a type"; exit 1; }
done < <(grep -v '^[[:space:]]*#' "$here/seapp_contexts" | grep -o '\b\(type\|domain\)=[a-z0-9_]*')
echo "seapp_contexts: every domain and type declared"
