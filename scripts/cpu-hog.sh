# Sourced by the scripts that measure the suites on a loaded machine:
# `start_hog CPUS` keeps those cores busy with one spinning process of the
# same priority until the calling script exits.
hog_pid=""
start_hog() {
  taskset -c "$1" sh -c 'while :; do :; done' &
  hog_pid=$!
  trap 'kill "$hog_pid" 2>/dev/null || true' EXIT
}
