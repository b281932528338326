# Sourced by the tests of the scripts that open a window: an X display of
# the test's own, and the checks of what a script left behind.
#
#   start_own_display SCRATCH   starts Xvfb; sets display (":N") and xvfb_pid
#   stop_own_display            ends it, when it runs
#   listening PORT              true while something listens on 127.0.0.1:PORT
#   stop_orphan_on PORT         ends, by its own id, what still listens there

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
