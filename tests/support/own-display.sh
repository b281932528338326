# Sourced by the tests of the scripts that open a window: an X display of
# the test's own, and the checks of what a script left behind.
#
#   start_own_display SCRATCH   starts Xvfb; sets display (":N") and xvfb_pid
#   stop_own_display            ends it, when it runs
#   listening PORT              true while something listens on 127.0.0.1:PORT
#   stop_orphan_on PORT         ends, by its own id, what still listens there
#   close_window_and_wait WINDOW
#                               closes WINDOW as a user would and waits for
#                               the script of $job_pid to end
#   nothing_left PORT SCRATCH   the test camera on PORT ended, SCRATCH/tmp empty

start_own_display() {
  local scratch=$1
  # Xvfb names its display number once it listens.
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$scratch/display" >"$scratch/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [ -s "$scratch/display" ] && break
    sleep 0.1
  done
  display=:$(tr -d '\n' <"$scratch/display")
  [ "$display" != ":" ] || { echo "Xvfb did not start"; cat "$scratch/xvfb.log"; exit 1; }
}

stop_own_display() {
  if [ -n "${xvfb_pid:-}" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  xvfb_pid=
}

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

stop_orphan_on() {
  local orphan
  orphan=$(ss -ltnpH "sport = :$1" | sed -n 's/.*pid=\([0-9]*\).*/\1/p' | head -n 1)
  [ -z "$orphan" ] || kill "$orphan"
}

# Cuts the window's X client off (as a window manager does when the user
# closes the window) and waits up to 10 s for $job_pid to end. Sets
# job_status to its exit status and clears job_pid; false when it goes on.
close_window_and_wait() {
  DISPLAY=$display xkill -id "$1" >/dev/null
  for _ in $(seq 100); do
    kill -0 "$job_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$job_pid" 2>/dev/null; then return 1; fi
  job_status=0
  wait "$job_pid" || job_status=$?
  job_pid=
}

# What a script that ended may have left: its test camera still listening on
# PORT (then stopped here, by its own id) or files in SCRATCH/tmp, its
# TMPDIR. Says each; false when anything was left.
nothing_left() {
  local port=$1 scratch=$2 left=0
  if listening "$port"; then
    echo "the test camera still runs (port $port)"
    left=1
    stop_orphan_on "$port"
  fi
  if [ -n "$(ls -A "$scratch/tmp")" ]; then
    echo "left behind in TMPDIR: $(ls -A "$scratch/tmp")"
    left=1
  fi
  return "$left"
}
