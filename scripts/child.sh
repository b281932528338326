# Sourced by the scripts that show a window: runs the window's program as a
# child of the script, not in the script's place (exec would skip the
# script's EXIT trap, which ends the test camera and removes the scratch
# folder), until the program ends.
#
#   run_until_closed PROGRAM [ARG...]
#
# A signal to the script ends the program first; then the script's traps
# run. Returns the program's exit status.
run_until_closed() {
  "$@" &
  child_pid=$!
  trap 'kill -TERM "$child_pid" 2>/dev/null || true' INT TERM HUP
  local status=0
  while :; do
    status=0
    wait "$child_pid" || status=$?
    kill -0 "$child_pid" 2>/dev/null || break
  done
  return "$status"
}
